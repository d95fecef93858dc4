// OpenSSL loaded on first use instead of with the program (x86-64): its two
// libraries cost a start about a hundred and fifty page faults of relocation,
// and nothing on the way to the first answer uses them.
//
// Kyv's code, and Asio's TLS layer with it, calls OpenSSL by its own names, so
// this unit defines those names: each one is a jump through a slot that at
// first points at a stub, which loads the function's library
// (util::shared_library_function), stores the function in the slot and goes
// on to it with the caller's registers untouched. The names are hidden: they
// bind Kyv's own calls only, never those of a library that also loads OpenSSL.
//
// A call to an OpenSSL function not listed here fails the link (the library
// is not linked): add the function to KYV_OPENSSL_FUNCTIONS.
#if defined(__x86_64__)

#include <openssl/opensslv.h>

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/shared_library.hpp"

// The functions Kyv calls, by library.
#define KYV_OPENSSL_FUNCTIONS(F)                   \
    F(ssl, SSL_CTX_check_private_key)              \
    F(ssl, SSL_CTX_clear_options)                  \
    F(ssl, SSL_CTX_ctrl)                           \
    F(ssl, SSL_CTX_free)                           \
    F(ssl, SSL_CTX_get_cert_store)                 \
    F(ssl, SSL_CTX_get_default_passwd_cb)          \
    F(ssl, SSL_CTX_get_default_passwd_cb_userdata) \
    F(ssl, SSL_CTX_get_ex_data)                    \
    F(ssl, SSL_CTX_get_verify_callback)            \
    F(ssl, SSL_CTX_get_verify_mode)                \
    F(ssl, SSL_CTX_load_verify_locations)          \
    F(ssl, SSL_CTX_new)                            \
    F(ssl, SSL_CTX_set0_tmp_dh_pkey)               \
    F(ssl, SSL_CTX_set_cert_verify_callback)       \
    F(ssl, SSL_CTX_set_default_passwd_cb)          \
    F(ssl, SSL_CTX_set_default_passwd_cb_userdata) \
    F(ssl, SSL_CTX_set_default_verify_paths)       \
    F(ssl, SSL_CTX_set_ex_data)                    \
    F(ssl, SSL_CTX_set_options)                    \
    F(ssl, SSL_CTX_set_verify)                     \
    F(ssl, SSL_CTX_set_verify_depth)               \
    F(ssl, SSL_CTX_use_PrivateKey)                 \
    F(ssl, SSL_CTX_use_PrivateKey_file)            \
    F(ssl, SSL_CTX_use_certificate)                \
    F(ssl, SSL_CTX_use_certificate_ASN1)           \
    F(ssl, SSL_CTX_use_certificate_chain_file)     \
    F(ssl, SSL_CTX_use_certificate_file)           \
    F(ssl, SSL_accept)                             \
    F(ssl, SSL_connect)                            \
    F(ssl, SSL_ctrl)                               \
    F(ssl, SSL_free)                               \
    F(ssl, SSL_get0_param)                         \
    F(ssl, SSL_get_SSL_CTX)                        \
    F(ssl, SSL_get_error)                          \
    F(ssl, SSL_get_ex_data)                        \
    F(ssl, SSL_get_ex_data_X509_STORE_CTX_idx)     \
    F(ssl, SSL_get_shutdown)                       \
    F(ssl, SSL_get_verify_callback)                \
    F(ssl, SSL_get_verify_mode)                    \
    F(ssl, SSL_get_verify_result)                  \
    F(ssl, SSL_get_version)                        \
    F(ssl, SSL_new)                                \
    F(ssl, SSL_read)                               \
    F(ssl, SSL_set_bio)                            \
    F(ssl, SSL_set_ex_data)                        \
    F(ssl, SSL_set_verify)                         \
    F(ssl, SSL_set_verify_depth)                   \
    F(ssl, SSL_shutdown)                           \
    F(ssl, SSL_write)                              \
    F(ssl, TLS_client_method)                      \
    F(ssl, TLS_method)                             \
    F(ssl, TLS_server_method)                      \
    F(crypto, ASN1_TIME_cmp_time_t)                \
    F(crypto, ASN1_TIME_set)                       \
    F(crypto, BIO_ctrl)                            \
    F(crypto, BIO_ctrl_pending)                    \
    F(crypto, BIO_free)                            \
    F(crypto, BIO_free_all)                        \
    F(crypto, BIO_new_bio_pair)                    \
    F(crypto, BIO_new_file)                        \
    F(crypto, BIO_new_mem_buf)                     \
    F(crypto, BIO_read)                            \
    F(crypto, BIO_write)                           \
    F(crypto, BN_bin2bn)                           \
    F(crypto, BN_free)                             \
    F(crypto, BN_to_ASN1_INTEGER)                  \
    F(crypto, CRYPTO_free)                         \
    F(crypto, ERR_clear_error)                     \
    F(crypto, ERR_error_string_n)                  \
    F(crypto, ERR_get_error)                       \
    F(crypto, ERR_lib_error_string)                \
    F(crypto, ERR_peek_error)                      \
    F(crypto, ERR_peek_last_error)                 \
    F(crypto, ERR_reason_error_string)             \
    F(crypto, EVP_Digest)                          \
    F(crypto, EVP_DigestFinal_ex)                  \
    F(crypto, EVP_DigestInit_ex)                   \
    F(crypto, EVP_DigestUpdate)                    \
    F(crypto, EVP_DigestVerify)                    \
    F(crypto, EVP_DigestVerifyInit)                \
    F(crypto, EVP_EncodeBlock)                     \
    F(crypto, EVP_MD_CTX_free)                     \
    F(crypto, EVP_MD_CTX_new)                      \
    F(crypto, EVP_PKEY2PKCS8)                      \
    F(crypto, EVP_PKEY_CTX_free)                   \
    F(crypto, EVP_PKEY_CTX_new_from_pkey)          \
    F(crypto, EVP_PKEY_Q_keygen)                   \
    F(crypto, EVP_PKEY_eq)                         \
    F(crypto, EVP_PKEY_free)                       \
    F(crypto, EVP_PKEY_is_a)                       \
    F(crypto, EVP_PKEY_new_raw_public_key)         \
    F(crypto, EVP_PKEY_pairwise_check)             \
    F(crypto, EVP_blake2b512)                      \
    F(crypto, EVP_sha256)                          \
    F(crypto, GENERAL_NAMES_free)                  \
    F(crypto, GENERAL_NAME_free)                   \
    F(crypto, OBJ_nid2sn)                          \
    F(crypto, OPENSSL_sk_new_null)                 \
    F(crypto, OPENSSL_sk_push)                     \
    F(crypto, PEM_read_bio_Parameters)             \
    F(crypto, PEM_read_bio_PrivateKey)             \
    F(crypto, PEM_read_bio_X509)                   \
    F(crypto, PEM_read_bio_X509_AUX)               \
    F(crypto, PKCS8_PRIV_KEY_INFO_free)            \
    F(crypto, RAND_bytes)                          \
    F(crypto, X509V3_EXT_nconf_nid)                \
    F(crypto, X509V3_set_ctx)                      \
    F(crypto, X509_EXTENSION_free)                 \
    F(crypto, X509_NAME_add_entry_by_NID)          \
    F(crypto, X509_STORE_CTX_get0_cert)            \
    F(crypto, X509_STORE_CTX_get_current_cert)     \
    F(crypto, X509_STORE_CTX_get_error_depth)      \
    F(crypto, X509_STORE_CTX_get_ex_data)          \
    F(crypto, X509_STORE_add_cert)                 \
    F(crypto, X509_VERIFY_PARAM_set1_host)         \
    F(crypto, X509_VERIFY_PARAM_set1_ip_asc)       \
    F(crypto, X509_VERIFY_PARAM_set_hostflags)     \
    F(crypto, X509_add1_ext_i2d)                   \
    F(crypto, X509_add_ext)                        \
    F(crypto, X509_check_ca)                       \
    F(crypto, X509_check_host)                     \
    F(crypto, X509_check_ip_asc)                   \
    F(crypto, X509_check_issued)                   \
    F(crypto, X509_free)                           \
    F(crypto, X509_get0_notAfter)                  \
    F(crypto, X509_get0_pubkey)                    \
    F(crypto, X509_get_serialNumber)               \
    F(crypto, X509_get_subject_name)               \
    F(crypto, X509_getm_notAfter)                  \
    F(crypto, X509_getm_notBefore)                 \
    F(crypto, X509_new)                            \
    F(crypto, X509_set_issuer_name)                \
    F(crypto, X509_set_pubkey)                     \
    F(crypto, X509_set_version)                    \
    F(crypto, X509_sign)                           \
    F(crypto, X509_verify)                         \
    F(crypto, X509_verify_cert_error_string)       \
    F(crypto, a2i_GENERAL_NAME)                    \
    F(crypto, d2i_AutoPrivateKey)                  \
    F(crypto, d2i_PrivateKey_bio)                  \
    F(crypto, d2i_X509)                            \
    F(crypto, i2d_PKCS8_PRIV_KEY_INFO)             \
    F(crypto, i2d_X509)

#define KYV_OPENSSL_TEXT_OF(x) #x
#define KYV_OPENSSL_TEXT(x) KYV_OPENSSL_TEXT_OF(x)

namespace {

// What the assembly below lays out for each function.
struct LazyFunction {
    void* target;           // the stub until the function is found
    std::uint64_t library;  // kOpenSslLibraries' index
    const char* name;
};
static_assert(offsetof(LazyFunction, target) == 0 && offsetof(LazyFunction, library) == 8 &&
              offsetof(LazyFunction, name) == 16 && sizeof(LazyFunction) == 24);

constexpr const char* kOpenSslLibraries[] = {
    "libcrypto.so." KYV_OPENSSL_TEXT(OPENSSL_SHLIB_VERSION),
    "libssl.so." KYV_OPENSSL_TEXT(OPENSSL_SHLIB_VERSION),
};

}  // namespace

// Called by the stub with the function's record; returns the function. A
// library that cannot be loaded ends the process: Kyv was built against it.
extern "C" [[gnu::visibility("hidden"), gnu::used]] void* kyv_openssl_bind(
    LazyFunction* function) noexcept {
    const auto found =
        kyv::util::shared_library_function(kOpenSslLibraries[function->library], function->name);
    if (!found) kyv::util::panic(fmt::format("Kyv cannot use OpenSSL: {}", found.error()));
    // Another thread may read the slot at any time; an aligned 8-byte store
    // is seen whole (and on x86-64, after the library it points into).
    __atomic_store_n(&function->target, *found, __ATOMIC_RELEASE);
    return *found;
}

// The stub: %r11 holds the function's record. It keeps every register a
// call may pass arguments in (and %rax, the vector register count of a
// variadic call), binds the function and jumps to it as if called directly.
asm(R"(
    .set .Lkyv_openssl_crypto, 0
    .set .Lkyv_openssl_ssl, 1
    .text
    .p2align 4
    .type kyv_openssl_first_call, @function
kyv_openssl_first_call:
    .cfi_startproc
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    pushq %rcx
    .cfi_adjust_cfa_offset 8
    pushq %r8
    .cfi_adjust_cfa_offset 8
    pushq %r9
    .cfi_adjust_cfa_offset 8
    pushq %rax
    .cfi_adjust_cfa_offset 8
    subq $128, %rsp
    .cfi_adjust_cfa_offset 128
    movaps %xmm0, 0(%rsp)
    movaps %xmm1, 16(%rsp)
    movaps %xmm2, 32(%rsp)
    movaps %xmm3, 48(%rsp)
    movaps %xmm4, 64(%rsp)
    movaps %xmm5, 80(%rsp)
    movaps %xmm6, 96(%rsp)
    movaps %xmm7, 112(%rsp)
    movq %r11, %rdi
    call kyv_openssl_bind
    movq %rax, %r11
    movaps 0(%rsp), %xmm0
    movaps 16(%rsp), %xmm1
    movaps 32(%rsp), %xmm2
    movaps 48(%rsp), %xmm3
    movaps 64(%rsp), %xmm4
    movaps 80(%rsp), %xmm5
    movaps 96(%rsp), %xmm6
    movaps 112(%rsp), %xmm7
    addq $128, %rsp
    .cfi_adjust_cfa_offset -128
    popq %rax
    .cfi_adjust_cfa_offset -8
    popq %r9
    .cfi_adjust_cfa_offset -8
    popq %r8
    .cfi_adjust_cfa_offset -8
    popq %rcx
    .cfi_adjust_cfa_offset -8
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    jmp *%r11
    .cfi_endproc
    .size kyv_openssl_first_call, .-kyv_openssl_first_call
)"
// One name: the jump through its record's slot, the stub's entry for it, and
// the record (the slot starts at that entry).
// clang-format off
#define KYV_OPENSSL_FUNCTION(library, name)                         \
    "    .globl " #name "\n"                                        \
    "    .hidden " #name "\n"                                       \
    "    .type " #name ", @function\n"                              \
    "    .p2align 3\n"                                              \
    #name ":\n"                                                     \
    "    jmp *.Lkyv_openssl_record_" #name "(%rip)\n"               \
    ".Lkyv_openssl_first_" #name ":\n"                              \
    "    leaq .Lkyv_openssl_record_" #name "(%rip), %r11\n"         \
    "    jmp kyv_openssl_first_call\n"                              \
    "    .size " #name ", .-" #name "\n"                            \
    "    .pushsection .data, \"aw\"\n"                              \
    "    .p2align 3\n"                                              \
    ".Lkyv_openssl_record_" #name ":\n"                             \
    "    .quad .Lkyv_openssl_first_" #name "\n"                     \
    "    .quad .Lkyv_openssl_" #library "\n"                        \
    "    .quad .Lkyv_openssl_name_" #name "\n"                      \
    "    .popsection\n"                                             \
    "    .pushsection .rodata.str1.1, \"aMS\", @progbits, 1\n"      \
    ".Lkyv_openssl_name_" #name ":\n"                               \
    "    .asciz \"" #name "\"\n"                                    \
    "    .popsection\n"
    // clang-format on
    KYV_OPENSSL_FUNCTIONS(KYV_OPENSSL_FUNCTION)
#undef KYV_OPENSSL_FUNCTION
);

#endif  // __x86_64__
