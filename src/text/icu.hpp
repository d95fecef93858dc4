// ICU's common library, loaded on first use instead of with the program:
// text that is all ASCII (what a start handles) never needs it, so a start
// does not map it. The functions are ICU's own, reached through icu().
//
// ICU's headers name every function with its version (u_tolower is
// u_tolower_72 for ICU 72), so the names looked up are the ones this build was
// compiled against, and the library loaded is that version's, as the dynamic
// linker would have chosen.
#pragma once

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

namespace kyv::text {

// The library and the functions Kyv calls.
#define KYV_ICU_LIBRARY "libicuuc.so." U_ICU_VERSION_SHORT
#define KYV_ICU_FUNCTIONS(F)  \
    F(u_isUWhiteSpace)        \
    F(u_tolower)              \
    F(u_hasBinaryProperty)    \
    F(u_charType)             \
    F(u_strFromUTF8WithSub)   \
    F(u_strToUTF8WithSub)     \
    F(u_strToLower)           \
    F(u_strToUpper)           \
    F(uidna_openUTS46)        \
    F(uidna_nameToASCII_UTF8) \
    F(uidna_close)

// One pointer per function, named as the function (with its version).
struct IcuLibrary {
#define KYV_ICU_MEMBER(name) decltype(&::name) name = nullptr;
    KYV_ICU_FUNCTIONS(KYV_ICU_MEMBER)
#undef KYV_ICU_MEMBER
};

// The functions, loaded on the first call; a library that cannot be loaded
// ends the process with a panic naming it (as the dynamic linker would have
// refused to start without it).
const IcuLibrary& icu();

}  // namespace kyv::text
