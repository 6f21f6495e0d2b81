// The order in which the library's static objects come to life.
//
// The entry table and the constant texts exist before the load step opens the
// lock section, and the unload step runs before they are destroyed (objects
// are destroyed in the reverse order of their construction).
#ifndef KSNUP_COMMON_INIT_ORDER_H_
#define KSNUP_COMMON_INIT_ORDER_H_

#define KSNUP_STATIC_OBJECT __attribute__((init_priority(1000)))
#define KSNUP_LOAD_STEP __attribute__((init_priority(2000)))

#endif  // KSNUP_COMMON_INIT_ORDER_H_
