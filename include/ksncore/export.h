/* Marks what the core services library exports; everything else stays hidden. */
#ifndef KSNCORE_EXPORT_H_
#define KSNCORE_EXPORT_H_

#define KSNCORE_API __attribute__((visibility("default")))

#endif
