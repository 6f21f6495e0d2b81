/* Marks what the container library exports. */
#ifndef KSNRW_EXPORT_H_
#define KSNRW_EXPORT_H_

#define KSNRW_API __attribute__((visibility("default")))

#endif
