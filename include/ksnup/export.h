/* Marks what the update library exports; everything else stays hidden. */
#ifndef KSNUP_EXPORT_H_
#define KSNUP_EXPORT_H_

#define KSNUP_API __attribute__((visibility("default")))

#endif
