// Linked into each shared object of the wheel, beside the static libstdc++:
// defines, inside the object, the libc symbols that libstdc++ and our code
// would otherwise take from a glibc newer than the oldest one the wheel runs
// on (2.28). Each definition calls the older glibc entry point that newer
// glibc keeps. The version script keeps all of them local. For x86-64 glibc
// (the version names are the architecture's).
#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Declares pirovex_glibc_NAME as the version 2.2.5 of NAME (the pthread
// functions moved into libc in 2.34 under a new version) and defines NAME to
// call it.
#define PIROVEX_CALL_GLIBC_2_2_5(result, name, parameters, arguments, exceptions) \
  result pirovex_glibc_##name parameters exceptions;                                \
  __asm__(".symver pirovex_glibc_" #name "," #name "@GLIBC_2.2.5");               \
  result name parameters exceptions { return pirovex_glibc_##name arguments; }

extern "C" {

PIROVEX_CALL_GLIBC_2_2_5(int, pthread_create,
                         (pthread_t * thread, const pthread_attr_t* attributes, void* (*start)(void*),
                          void* argument),
                         (thread, attributes, start, argument), noexcept)
PIROVEX_CALL_GLIBC_2_2_5(int, pthread_attr_setstacksize, (pthread_attr_t * attributes, std::size_t size),
                         (attributes, size), noexcept)
PIROVEX_CALL_GLIBC_2_2_5(int, pthread_once, (pthread_once_t * control, void (*routine)()), (control, routine), )
PIROVEX_CALL_GLIBC_2_2_5(int, pthread_key_create, (pthread_key_t * key, void (*destructor)(void*)),
                         (key, destructor), noexcept)
// What libstdc++ tests to learn whether threads may exist.
PIROVEX_CALL_GLIBC_2_2_5(int, __pthread_key_create, (pthread_key_t * key, void (*destructor)(void*)),
                         (key, destructor), noexcept)
PIROVEX_CALL_GLIBC_2_2_5(int, pthread_key_delete, (pthread_key_t key), (key), noexcept)
PIROVEX_CALL_GLIBC_2_2_5(void*, pthread_getspecific, (pthread_key_t key), (key), noexcept)
// As glibc declares it: the value is stored, never read.
int pirovex_glibc_pthread_setspecific(pthread_key_t key, const void* value) noexcept __attr_access_none(2);
__asm__(".symver pirovex_glibc_pthread_setspecific,pthread_setspecific@GLIBC_2.2.5");
int pthread_setspecific(pthread_key_t key, const void* value) noexcept {
  return pirovex_glibc_pthread_setspecific(key, value);
}

// Before 2.33 the stat functions were inline calls of these, with the
// structure's layout version as first argument (1 on x86-64).
int __xstat(int layout, const char* path, struct stat* result) noexcept;
int __lxstat(int layout, const char* path, struct stat* result) noexcept;
int __fxstat(int layout, int descriptor, struct stat* result) noexcept;
int __fxstat64(int layout, int descriptor, struct stat64* result) noexcept;

int stat(const char* path, struct stat* result) noexcept { return __xstat(1, path, result); }
int lstat(const char* path, struct stat* result) noexcept { return __lxstat(1, path, result); }
int fstat(int descriptor, struct stat* result) noexcept { return __fxstat(1, descriptor, result); }
int fstat64(int descriptor, struct stat64* result) noexcept { return __fxstat64(1, descriptor, result); }

// Zero: the process may have threads, so libstdc++ always takes the atomic
// path, which is right everywhere.
char __libc_single_threaded = 0;

// Only std::random_device calls it. Like glibc's, it ends the process when
// the kernel gives no randomness.
std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) std::abort();
  }
}

}  // extern "C"
