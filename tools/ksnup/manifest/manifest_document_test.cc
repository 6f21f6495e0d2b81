// The manifest document: what is written reads back the same, and a strict
// reader refuses every document that is not exactly of this format.
#include "manifest/manifest_document.h"

#include <gtest/gtest.h>

#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::problemOf;

// Checks the manifest reader and writer from both sides: documents that must survive a round trip,
// and texts that must be refused for a given reason. Most refusal cases start from one small valid
// document, built by two helpers that splice raw JSON into it, so that a case shows just the part
// that is wrong. The tables are then run through the parser, and the kind of problem is compared
// by name, in one test together with a piece of the message. The tests share nothing but the
// helpers and this constant hash text of 64 lower-case hex digits.
const std::string kHash(64, 'a');

// A small valid document with `files` spliced into its list.
std::string documentWith(const std::string& top, const std::string& files) {
  // The text in `top` lands straight after the expiry, so it has to bring its own leading comma,
  // as in `,"level":6`. The fixed fields stay in place, which is why passing `,"sequence":9`
  // produces a repeated field and not a changed one. Entries in `files` are joined by the caller.
  return R"({"format":"ksnup-manifest","version":1,"keyId":"0123456789abcdef","sequence":3,)"
         R"("expires":1800000000)" + top + R"(,"files":[)" + files + "]}";
}
std::string fileEntry(const std::string& path) {
  // The path goes into the JSON unescaped, so a caller writes it as JSON spells it. A single
  // backslash in the path therefore takes four in an ordinary C++ literal: "b\\\\c" is b\\c in the
  // JSON and b\c once parsed.
  return R"({"path":")" + path + R"(","size":5,"blake2b256":")" + kHash + R"("})";
}

TEST(ManifestDocument, ReadsBackWhatItWrites) {
  ManifestDocument document;
  document.keyId = "0123456789abcdef";
  // The largest 64-bit value, 2^64 - 1, shows that the sequence passes through neither a signed
  // type nor a floating-point number on its way out and back. The size of 1ull << 40 below does
  // the same for sizes past 32 bits.
  document.sequence = 18446744073709551615u;
  document.expires = 1800000000;
  document.level = "V1R2M3";
  FileDigest a{0, {}};
  FileDigest b{1ull << 40, {}};
  b.hash.fill(0xab);
  // Given out of order on purpose. "Z" is byte 0x5a and "b" is 0x62, so byte order puts "Z" first,
  // while an order that ignores case would put it last. The accented name checks that UTF-8
  // outside ASCII survives.
  document.files = {{"bin\\app.dll", b}, {"caf\xc3\xa9.txt", a}, {"Z", a}};
  Result<std::string> bytes = renderManifest(document);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->ends_with("\n"));
  // Byte order, as the map holds them.
  EXPECT_LT(bytes->find("\"Z\""), bytes->find("bin\\\\app.dll"));

  Result<ManifestDocument> read = parseManifest(bytes.value(), "M");
  ASSERT_TRUE(read.ok()) << read.failure().message();
  EXPECT_EQ(read->keyId, document.keyId);
  EXPECT_EQ(read->sequence, document.sequence);
  EXPECT_EQ(read->expires, document.expires);
  EXPECT_EQ(read->level, document.level);
  EXPECT_EQ(read->files, document.files);

  document.level.reset();
  Result<std::string> withoutLevel = renderManifest(document);
  ASSERT_TRUE(withoutLevel.ok());
  // An absent level must leave no trace in the text, not even a null, since the reader accepts
  // only a text for that field.
  EXPECT_EQ(withoutLevel->find("level"), std::string::npos);
  EXPECT_FALSE(parseManifest(withoutLevel.value(), "M")->level.has_value());
}

TEST(ManifestDocument, RefusesEveryDocumentNotExactlyOfTheFormat) {
  struct Case {
    const char* what;
    std::string text;
    Problem problem;
  };
  // The format and version are judged before the other fields: version 2 with an unknown "more"
  // must report the version, so that a later format is not mistaken for a damaged one. A missing
  // path counts as a malformed document, but a missing hash as a bad hash. The size
  // 18446744073709551616 is 2^64, the first value that no longer fits.
  const Case cases[] = {
      {"not JSON", "{\"format\":", Problem::kMalformedDocument},
      {"a list", "[]", Problem::kMalformedDocument},
      {"trailing text", documentWith("", "") + "x", Problem::kMalformedDocument},
      {"another format", R"({"format":"other","version":1})", Problem::kUnsupportedVersion},
      {"no version", R"({"format":"ksnup-manifest"})", Problem::kUnsupportedVersion},
      {"version 2", R"({"format":"ksnup-manifest","version":2,"more":1})", Problem::kUnsupportedVersion},
      {"a version as text", R"({"format":"ksnup-manifest","version":"1"})", Problem::kUnsupportedVersion},
      {"an unknown field", documentWith(R"(,"signedBy":"x")", ""), Problem::kUnknownField},
      {"an unknown file field", documentWith("", R"({"path":"a","size":1,"blake2b256":")" + kHash + R"(","mode":1})"),
       Problem::kUnknownField},
      {"a repeated field", documentWith(R"(,"sequence":9)", ""), Problem::kMalformedDocument},
      {"a repeated file field", documentWith("", R"({"path":"a","path":"b","size":1,"blake2b256":")" + kHash + "\"}"),
       Problem::kMalformedDocument},
      {"no files", R"({"format":"ksnup-manifest","version":1,"keyId":"0123456789abcdef","sequence":3,"expires":1})",
       Problem::kMalformedDocument},
      {"a level that is no text", documentWith(R"(,"level":6)", ""), Problem::kMalformedDocument},
      {"a file that is no object", documentWith("", "\"a\""), Problem::kMalformedDocument},
      {"a file without a path", documentWith("", R"({"size":1,"blake2b256":")" + kHash + "\"}"),
       Problem::kMalformedDocument},
      {"a path going up", documentWith("", fileEntry("..\\\\etc\\\\passwd")), Problem::kBadPath},
      {"an absolute path", documentWith("", fileEntry("\\\\etc")), Problem::kBadPath},
      {"a drive letter", documentWith("", fileEntry("C:\\\\app.dll")), Problem::kBadPath},
      {"a forward slash", documentWith("", fileEntry("a/b")), Problem::kBadPath},
      {"the manifest itself", documentWith("", fileEntry("KSNUP.MANIFEST")), Problem::kBadPath},
      {"a path listed twice", documentWith("", fileEntry("a") + "," + fileEntry("a")), Problem::kDuplicatePath},
      {"a negative size", documentWith("", R"({"path":"a","size":-1,"blake2b256":")" + kHash + "\"}"), Problem::kBadSize},
      {"a size as text", documentWith("", R"({"path":"a","size":"1","blake2b256":")" + kHash + "\"}"), Problem::kBadSize},
      {"a fractional size", documentWith("", R"({"path":"a","size":1.5,"blake2b256":")" + kHash + "\"}"), Problem::kBadSize},
      {"a size past 64 bits", documentWith("", R"({"path":"a","size":18446744073709551616,"blake2b256":")" + kHash + "\"}"),
       Problem::kBadSize},
      {"no hash", documentWith("", R"({"path":"a","size":1})"), Problem::kBadHash},
      {"a short hash", documentWith("", R"({"path":"a","size":1,"blake2b256":"abc"})"), Problem::kBadHash},
      {"an upper-case hash", documentWith("", R"({"path":"a","size":1,"blake2b256":")" + std::string(64, 'A') + "\"}"),
       Problem::kBadHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ManifestDocument> read = parseManifest(c.text, "/src/KSNUP.MANIFEST");
    EXPECT_EQ(problemOf(read), problemName(c.problem));
    // A document that was wrongly accepted has already failed the check above and holds no failure
    // to look into.
    if (!read.ok()) {
      EXPECT_EQ(read.failure().file, "/src/KSNUP.MANIFEST");
    }
  }
  // The counterpart to the table: the same helpers give an accepted document when nothing is
  // wrong, so the refusals above come from what each case changes.
  EXPECT_TRUE(parseManifest(documentWith("", fileEntry("a") + "," + fileEntry("b\\\\c")), "M").ok());
}

// Values that are objects or lists where the format wants a text or a
// number, and fields of the format's names inside other values, are read
// where they stand; of several problems, the top fields' come first, then
// the first file's that is wanting, named by its place in the list.
TEST(ManifestDocument, ReadsEachFieldWhereItStandsAndTellsTheFirstProblem) {
  // An entry whose only fault is its size. Placed second, before an entry with the path "..", it
  // must be the one reported, as files[1]; placed beside a level of 6, it must give way to the top
  // field.
  const std::string bad = R"({"path":"b","size":-1,"blake2b256":")" + kHash + "\"}";
  // The kind of problem alone cannot tell these cases apart, as many share kMalformedDocument, so
  // each also names a piece of the message that shows which field or entry was blamed.
  const struct {
    const char* what;
    std::string text;
    Problem problem;
    const char* detail;  // in the message
  } cases[] = {
      {"a key id that is an object",
       R"({"format":"ksnup-manifest","version":1,"keyId":{"keyId":"0123456789abcdef"},"sequence":3,)"
       R"("expires":1,"files":[]})",
       Problem::kMalformedDocument, "\"keyId\""},
      {"a sequence that is a list",
       R"({"format":"ksnup-manifest","version":1,"keyId":"0123456789abcdef","sequence":[3],"expires":1,"files":[]})",
       Problem::kMalformedDocument, "\"sequence\""},
      {"a file list that is an object",
       R"({"format":"ksnup-manifest","version":1,"keyId":"0123456789abcdef","sequence":3,"expires":1,"files":{}})",
       Problem::kMalformedDocument, "\"files\" is not a list"},
      {"a file that is a list", documentWith("", fileEntry("a") + R"(,[{"path":"b"}])"), Problem::kMalformedDocument,
       "files[1] is not an object"},
      {"a path that is an object", documentWith("", R"({"path":{"path":"a"},"size":1,"blake2b256":")" + kHash + "\"}"),
       Problem::kMalformedDocument, "files[0] has no \"path\" text"},
      {"the second file wanting", documentWith("", fileEntry("a") + "," + bad + "," + fileEntry("..")),
       Problem::kBadSize, "files[1] \"b\": the size"},
      {"a bad file and a bad top field", documentWith(R"(,"level":6)", bad), Problem::kMalformedDocument,
       "\"level\" is not a text"},
      {"a file list inside an unknown field", documentWith(R"(,"more":{"files":[1]})", ""), Problem::kUnknownField,
       "\"more\""},
      {"the first unknown field in byte order", documentWith(R"(,"zeta":1,"alpha":2)", ""), Problem::kUnknownField,
       "\"alpha\""},
      {"a repeat deep inside an unknown field", documentWith(R"(,"more":[{"a":1,"a":2}])", ""),
       Problem::kMalformedDocument, "repeats the field \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ManifestDocument> read = parseManifest(c.text, "M");
    EXPECT_EQ(problemOf(read), problemName(c.problem)) << c.text;
    if (!read.ok()) {
      EXPECT_NE(read.failure().message().find(c.detail), std::string::npos) << read.failure().message();
    }
  }
  Result<ManifestDocument> read =
      parseManifest(documentWith(R"(,"level":"V1R0M0")", fileEntry("a") + "," + fileEntry("b")), "M");
  ASSERT_TRUE(read.ok()) << read.failure().message();
  EXPECT_EQ(read->level, "V1R0M0");
  EXPECT_EQ(read->files.size(), 2u);
}

TEST(ManifestDocument, RefusesFieldValuesOutOfRange) {
  // Each entry is a whole field, name and value, that takes the place of the valid one.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit time can hold.
  const std::pair<std::string, const char*> fields[] = {
      {R"("keyId":"0123456789ABCDEF")", "upper-case key id"},
      {R"("keyId":"0123")", "short key id"},
      {R"("keyId":7)", "key id as a number"},
      {R"("sequence":0)", "sequence 0"},
      {R"("sequence":-3)", "negative sequence"},
      {R"("sequence":"3")", "sequence as text"},
      {R"("expires":-1)", "negative expiry"},
      {R"("expires":9223372036854775808)", "expiry past the time type"},
  };
  for (const auto& [field, what] : fields) {
    SCOPED_TRACE(what);
    std::string name = field.substr(0, field.find(':'));
    std::string text = documentWith("", "");
    std::size_t at = text.find(name);
    // The old value is taken to end at the next comma or closing brace, which holds because the
    // replaced values contain neither. For `"sequence":0` the name is `"sequence"` with its
    // quotes, and `"sequence":3` is cut out and replaced, so the field is never repeated.
    std::size_t end = text.find_first_of(",}", at);
    text.replace(at, end - at, field);
    EXPECT_EQ(problemOf(parseManifest(text, "M")), problemName(Problem::kMalformedDocument));
  }
}

// The part name: written when given, read back, and only of the letters,
// digits and marks a name may hold; the sequence reads without the list.
TEST(ManifestDocument, ANameIsOptionalAndStrict) {
  ManifestDocument document;
  document.keyId = "0123456789abcdef";
  document.name = "suite.help-2_x";
  document.sequence = 9;
  document.expires = 1800000000;
  Result<std::string> bytes = renderManifest(document);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(parseManifest(bytes.value(), "M")->name, document.name);
  EXPECT_EQ(manifestSequence(bytes.value(), "M").value(), 9u);
  // The names are written as JSON values, quotes included, so that the number 7 can stand among
  // them. The long run of x holds only permitted letters, which leaves its length as the one
  // reason to refuse it.
  const struct {
    const char* name;
    bool valid;
  } names[] = {{"\"help\"", true}, {"\"\"", false}, {"\"a b\"", false}, {"\"a/b\"", false},
               {"\"caf\u00e9\"", false}, {"7", false}, {"\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"", false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    Result<ManifestDocument> read = parseManifest(documentWith(std::string(",\"name\":") + n.name, ""), "M");
    EXPECT_EQ(read.ok(), n.valid) << problemOf(read);
  }
}

TEST(ManifestDocument, TellsTheClaimedKeyIdWithoutTrustingTheRest) {
  // The unknown field would make parseManifest refuse this document, yet the key id must still be
  // read. Text that is not JSON, or an id that is a number, gives an empty text and not a failure.
  EXPECT_EQ(claimedKeyId(documentWith(R"(,"junk":1)", "")), "0123456789abcdef");
  EXPECT_EQ(claimedKeyId("not json"), "");
  EXPECT_EQ(claimedKeyId(R"({"keyId":5})"), "");
}

}  // namespace
}  // namespace ksnmanifest
