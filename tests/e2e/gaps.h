// Platform gaps: what the suite's runner says the program runs under
// (runningunder, underwordsknown), the skip of a case that cannot run there
// (SKIPUNDER), and the mark of a case whose relay ends by itself
// (ENDSBYITSELF, endsbyitself), the only cases that run under valgrind.
//
// The runner sets DGRELAY_UNDER to a comma-separated list of the words
// wine, valgrind and qemu; unset or empty, the program runs natively. Under
// valgrind a relay that a case kills at its end leaves no summary to check,
// so the fixture skips every case that is not marked as ending by itself;
// the mark goes with the case, not with its name, and the fixture fails a
// case whose run does not match its mark.
#ifndef DGRELAY_E2E_GAPS_H
#define DGRELAY_E2E_GAPS_H

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace e2e {

enum layer { wine, valgrind, qemu };

// Whether DGRELAY_UNDER names l.
bool runningunder(layer l);
// Whether DGRELAY_UNDER holds only the known words; the others go to
// *unknown.
bool underwordsknown(std::string *unknown);

// Skips the current case, for reason, when the program runs under l. A
// statement: in a helper it ends the helper only (as GTEST_SKIP does).
#define SKIPUNDER(l, reason)              \
    if (!::e2e::runningunder(::e2e::l)) { \
    } else                                \
        GTEST_SKIP() << reason

// Records that the test class test (a case, as TEST_F or TEST_P makes it)
// lets its relay end by itself; true, for a static initializer.
bool markendsbyitself(const std::type_info &test);
// Whether the test class test has been marked so.
bool endsbyitself(const std::type_info &test);

// Marks the case fixture.name, written just after it, as one whose relay
// ends by itself (it waits for the program's own exit), in every one of its
// instances. The mark names the case's class, so a case renamed without its
// mark does not build.
#define ENDSBYITSELF(fixture, name)                                     \
    static const bool fixture##_##name##_endsbyitself [[maybe_unused]] = \
        ::e2e::markendsbyitself(typeid(GTEST_TEST_CLASS_NAME_(fixture, name)))

}  // namespace e2e

#endif
