// What the program runs under, and the cases whose relay ends by itself.
#include "gaps.h"

#include <typeindex>

namespace e2e {

namespace {

// Whether word is one of layerwords.
bool knownword(const std::string &word)
{
    for (const char *w : layerwords)
        if (word == w)
            return true;
    return false;
}

// The marked test classes; made on first use, since the marks are made by
// static initializers in other files.
std::set<std::type_index> &selfending(void)
{
    static std::set<std::type_index> classes;
    return classes;
}

}  // namespace

bool underwordsknown(std::string *unknown)
{
    std::string others;
    for (const std::string &word : underwords())
        if (!knownword(word))
            others += word + " ";
    *unknown = others;
    return others.empty();
}

bool markendsbyitself(const std::type_info &test)
{
    selfending().insert(std::type_index(test));
    return true;
}

bool endsbyitself(const std::type_info &test)
{
    return selfending().count(std::type_index(test)) != 0;
}

}  // namespace e2e
