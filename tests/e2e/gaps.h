// Platform gaps: what the suite's runner says the program runs under
// (runningunder, underwordsknown), the skip of a case that cannot run there
// (SKIPUNDER, SKIPGAP, gapunder), and the mark of a case whose relay ends
// by itself (ENDSBYITSELF, endsbyitself), the only cases that run under
// valgrind.
//
// A skip for a platform gap gives a reason that starts with
// "platform gap (WORD): ", WORD the platform where the case cannot run:
// wine, valgrind or qemu, or linux for a case that only the Windows
// program can run. The test stages accept such a skip where the program
// runs on that platform; in CI every other skip (a tool or a privilege
// that the machine lacks) fails the stage.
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

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace e2e {

enum layer { wine, valgrind, qemu };

// The words of the layers, by layer.
inline const char *const layerwords[] = {"wine", "valgrind", "qemu"};

// The words of the environment variable name, split at separator, without
// empty ones (none when it is unset). In the header, as the unit tests'
// skips read DGRELAY_UNDER too.
inline std::vector<std::string> envwords(const char *name, char separator)
{
    std::vector<std::string> words;
    const char *text = getenv(name);
    if (text == nullptr)
        return words;
    std::istringstream in(text);
    std::string word;
    while (std::getline(in, word, separator))
        if (!word.empty())
            words.push_back(word);
    return words;
}

// The words of DGRELAY_UNDER.
inline std::set<std::string> underwords(void)
{
    std::vector<std::string> words = envwords("DGRELAY_UNDER", ',');
    return std::set<std::string>(words.begin(), words.end());
}

// Whether DGRELAY_UNDER names l.
inline bool runningunder(layer l)
{
    return underwords().count(layerwords[l]) != 0;
}
// Whether DGRELAY_UNDER holds only the known words; the others go to
// *unknown.
bool underwordsknown(std::string *unknown);

// Skips the current case for a gap of the platform word (a bare word of
// the list above), with reason. A statement: in a helper it ends the helper
// only (as GTEST_SKIP does).
#define SKIPGAP(word, reason) GTEST_SKIP() << "platform gap (" #word "): " << reason

// Skips the current case, for reason, when the program runs under l, as a
// gap of l.
#define SKIPUNDER(l, reason)              \
    if (!::e2e::runningunder(::e2e::l)) { \
    } else                                \
        SKIPGAP(l, reason)

// The start of the reason of a skip that is a gap of l when the program
// runs under l ("platform gap (l): "), else empty: for a case that also
// skips natively, where it is no gap.
inline const char *gapunder(layer l)
{
    static const char *const starts[] = {"platform gap (wine): ", "platform gap (valgrind): ",
                                         "platform gap (qemu): "};
    return runningunder(l) ? starts[l] : "";
}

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
