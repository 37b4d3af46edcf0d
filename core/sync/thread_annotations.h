#pragma once

// clang's thread-safety attributes (-Wthread-safety): which lock guards a
// member, which a function needs held or must not hold, and what a function
// takes or lets go of. `make thread-safety` builds the tree with clang so that
// every access is checked; under g++ the macros are empty.

#if defined(__clang__)
#define VD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VD_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock ("mutex").
#define CAPABILITY(x) VD_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock from its construction to its end.
#define SCOPED_CAPABILITY VD_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only with the lock held.
#define GUARDED_BY(x) VD_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read or written only with the lock.
#define PT_GUARDED_BY(x) VD_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock member: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) VD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds these locks (exclusively, or shared).
#define REQUIRES(...) VD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold these locks (the function takes them).
#define EXCLUDES(...) VD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes, or lets go of, the locks (none named: `this`).
#define ACQUIRE(...) VD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the locks when it returns the first argument.
#define TRY_ACQUIRE(...) VD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VD_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: it returns only when the lock is held (a check at run time
// the analysis cannot see).
#define ASSERT_CAPABILITY(x) VD_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VD_THREAD_ANNOTATION(assert_shared_capability(x))

// On a function: it returns a reference to this lock.
#define RETURN_CAPABILITY(x) VD_THREAD_ANNOTATION(lock_returned(x))

// On a function: not checked. Only where the analysis cannot follow the
// locking, with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS VD_THREAD_ANNOTATION(no_thread_safety_analysis)
