// ApiTrace: the call trace of the suite's libraries.
//
// Tracing is on while KSN_TRACE is set to "1" (records go to trace.log in the
// state folder) or to a file path (records go there). The switch is read
// afresh on every isTraceActive, so it can be flipped while a program runs.
// A record is one tab-separated line: time, pid, thread, product, component,
// "entry" or "exit", the function number, and for exit the text and its
// length counting the NUL.
#ifndef KSNCORE_TRACE_H_
#define KSNCORE_TRACE_H_

#include <cstdint>

#include "ksncore/export.h"

class KSNCORE_API ApiTrace {
 public:
  // 1 when tracing is on, 0 when it is off.
  static int32_t isTraceActive();

  ApiTrace(const char* product, const char* component);
  ~ApiTrace();
  ApiTrace(const ApiTrace&) = delete;
  ApiTrace& operator=(const ApiTrace&) = delete;

  void logEntry(int32_t functionNumber);
  // `length` counts the text's NUL; the text written is its first length-1 bytes.
  void logExit(int32_t functionNumber, const char* text, uint32_t length);

 private:
  const char* product_;
  const char* component_;
};

#endif  // KSNCORE_TRACE_H_
