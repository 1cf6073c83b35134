// Clang's thread-safety attributes under PLO_ names: they state which mutex guards a member and
// which lock a function needs, and the clang-tsa preset (-Wthread-safety) checks them. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define PLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLO_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (a mutex) named by the string in diagnostics.
#define PLO_CAPABILITY(x) PLO_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a capability from its construction to its destruction.
#define PLO_SCOPED_CAPABILITY PLO_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read or written only while the given mutex is held (reads: held shared).
#define PLO_GUARDED_BY(x) PLO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded by the given mutex (the pointer is not).
#define PLO_PT_GUARDED_BY(x) PLO_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: its caller holds the mutex (exclusively, or at least shared).
#define PLO_REQUIRES(...) PLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PLO_REQUIRES_SHARED(...) PLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: its caller must not hold the mutex (the function takes it itself).
#define PLO_EXCLUDES(...) PLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes (or gives back) the mutex, exclusively or shared; with no argument, on
// a member function of a capability or scoped capability, the object itself.
#define PLO_ACQUIRE(...) PLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PLO_ACQUIRE_SHARED(...) PLO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PLO_RELEASE(...) PLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PLO_RELEASE_SHARED(...) PLO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: the analysis skips its body. Say beside it why the lock rules hold anyway.
#define PLO_NO_THREAD_SAFETY_ANALYSIS PLO_THREAD_ANNOTATION(no_thread_safety_analysis)
