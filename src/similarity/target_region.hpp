// A region of functions compiled for an instruction set: g++'s
// push_options / target pragmas, or clang's attribute push (clang has no
// target pragma), so that the kernels also build for the clang fuzzers.
#pragma once

#define PIROVEX_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define PIROVEX_TARGET_REGION_BEGIN(features) \
  PIROVEX_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define PIROVEX_TARGET_REGION_END PIROVEX_PRAGMA(clang attribute pop)
#else
#define PIROVEX_TARGET_REGION_BEGIN(features) PIROVEX_PRAGMA(GCC push_options) PIROVEX_PRAGMA(GCC target(features))
#define PIROVEX_TARGET_REGION_END PIROVEX_PRAGMA(GCC pop_options)
#endif

// GCC 12 takes the deliberately undefined pass-through operand of the
// unmasked 512-bit intrinsics for an uninitialised variable; clang does not.
#if defined(__clang__)
#define PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_BEGIN
#define PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_END
#else
#define PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_BEGIN \
  PIROVEX_PRAGMA(GCC diagnostic push) PIROVEX_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#define PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_END PIROVEX_PRAGMA(GCC diagnostic pop)
#endif
