// PhonePairing: OpenSSL keys and certificates for the phone and its hosts, the phone's pairings
// kept in its folder, and the server side of lockdown's TLS.
#include "PhonePairing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include "PlistInput.h"
#include "WireStream.h"
#include "ReplaceFile.h"
#include "UniqueFd.h"
#include "VirtualPhone.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

// The phone's lockdown state sits in DIR/lockdown: its identity in identity.pem, and in
// DIR/lockdown/pairings one file per host, named by that host's HostID.
constexpr char kLockdownFolder[] = "lockdown";
constexpr char kPairingsFolder[] = "pairings";
constexpr char kIdentityFile[] = "identity.pem";
// An identity or a pairing is a few KiB; anything larger is no file of ours.
constexpr size_t kMaxFile = 64 * 1024;
// Every key made here is RSA of this size: the phone's own key, and each pair record's root key
// and host key.
constexpr int kKeyBits = 2048;
// Ten years of 365 days: 10 × 365 × 86400 = 315,360,000 seconds, added to now for the end of each
// certificate's validity.
constexpr long kValiditySeconds = 10L * 365 * 24 * 60 * 60;

// Deleters for the smart pointers below, so that each OpenSSL object is freed by its own free
// function on every return path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Copies the whole contents of a memory BIO. An empty result means nothing was written or the
// query failed, and callers take it as failure.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// A read-only memory BIO over the bytes of text; it does not copy them, so text must outlive the
// BIO.
BioPtr ReadBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string PrivateKeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The traditional "RSA PRIVATE KEY" form, as pairing clients write and read it.
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return BioText(bio.get());
}

// The public half alone, in RSA's type-specific PEM form. Empty when the encoder cannot be made or
// fails to write.
std::string PublicKeyPkcs1Pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    OSSL_ENCODER_CTX* encoder =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    const bool written = bio && encoder && OSSL_ENCODER_to_bio(encoder, bio.get()) == 1;
    OSSL_ENCODER_CTX_free(encoder);
    return written ? BioText(bio.get()) : std::string();
}

// Reverses PublicKeyPkcs1Pem. When decoding fails, key stays null and so does the pointer
// returned; callers test that pointer, not the decoder's result.
PkeyPtr ReadPublicKeyPkcs1(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA",
                                                              OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t length = pem.size();
    if (decoder) OSSL_DECODER_from_data(decoder, &data, &length);
    OSSL_DECODER_CTX_free(decoder);
    return PkeyPtr(key);
}

std::string CertificatePem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    return BioText(bio.get());
}

// Reads the first certificate block in pem. IdentityOf also calls this on text that holds a key
// block followed by a certificate.
X509Ptr ReadCertificate(const std::string& pem) {
    BioPtr bio = ReadBio(pem);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr ReadPrivateKey(const std::string& pem) {
    BioPtr bio = ReadBio(pem);
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Null when key generation fails; every caller checks for that.
PkeyPtr NewKey() { return PkeyPtr(EVP_RSA_gen(kKeyBits)); }

// A certificate for subjectKey, signed by issuerKey (the issuer's name given, or its own).
X509Ptr MakeCertificate(EVP_PKEY* subjectKey, const char* commonName, EVP_PKEY* issuerKey, X509* issuer,
                        bool authority) {
    // Any failure returns null, and the partly built certificate is freed by its pointer.
    X509Ptr certificate(X509_new());
    if (!certificate) return nullptr;
    X509* x = certificate.get();
    std::random_device random;
    // Version value 2 means X.509 v3, which the basic-constraints extension below needs.
    X509_set_version(x, 2);
    // A random serial masked to 31 bits, so it fits a positive long. Two certificates can share a
    // serial only by chance.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(random() & 0x7FFFFFFF));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer given, the certificate names itself as issuer. This is the self-signed case,
    // used for the phone's identity and for a pair record's root.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    if (X509_set_pubkey(x, subjectKey) != 1) return nullptr;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extension context takes the issuer certificate and the subject certificate. A
    // self-issued certificate passes x for both.
    X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // Only the root gets CA:TRUE, so that the host and device certificates it signs chain to it.
    // Both are marked critical.
    X509_EXTENSION* constraints = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints,
                                                      authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (!constraints) return nullptr;
    X509_add_ext(x, constraints, -1);
    X509_EXTENSION_free(constraints);
    // Signed last, over SHA-256 with the issuer's key: the signature covers every field and
    // extension set above it.
    if (X509_sign(x, issuerKey, EVP_sha256()) <= 0) return nullptr;
    return certificate;
}

// DIR/lockdown (and DIR/lockdown/pairings when asked), opened without following a link, made
// when create is set.
UniqueFd LockdownFolder(const std::string& dir, bool pairings, bool create) {
    // The results of mkdirat are not checked. The folder usually exists already (EEXIST), and any
    // other failure shows when the folder is opened just after.
    if (create) {
        UniqueFd phone(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!phone.Valid()) return UniqueFd();
        ::mkdirat(phone.Get(), kLockdownFolder, 0700);
        UniqueFd lockdown = OpenPhoneFolder(dir, {kLockdownFolder});
        if (!lockdown.Valid() || !pairings) return lockdown;
        ::mkdirat(lockdown.Get(), kPairingsFolder, 0700);
    }
    // With create unset this only opens folders that already exist; the result is invalid when one
    // is missing.
    if (!pairings) return OpenPhoneFolder(dir, {kLockdownFolder});
    return OpenPhoneFolder(dir, {kLockdownFolder, kPairingsFolder});
}

// Identity text is a private key followed by a certificate. The certificate is read from its BEGIN
// marker on. With no marker, npos is clamped to the text's size, the substring is empty, and so
// there is no identity. The three PEMs are written again from the parsed key and certificate, and
// they are accepted only when both halves share one key.
std::optional<PhoneIdentity> IdentityOf(const std::string& text) {
    PkeyPtr key = ReadPrivateKey(text);
    X509Ptr certificate = ReadCertificate(text.substr(std::min(text.size(), text.find("-----BEGIN CERTIFICATE"))));
    if (!key || !certificate || EVP_PKEY_eq(key.get(), X509_get0_pubkey(certificate.get())) != 1) return std::nullopt;
    PhoneIdentity identity{PrivateKeyPem(key.get()), CertificatePem(certificate.get()), PublicKeyPkcs1Pem(key.get())};
    if (identity.keyPem.empty() || identity.certPem.empty() || identity.publicKeyPem.empty()) return std::nullopt;
    return identity;
}

// A data member of at most kMaxFile bytes. A member that is missing, of another type, or larger
// counts as absent.
std::optional<std::string> DataMember(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    if (!bytes || length > kMaxFile) return std::nullopt;
    return std::string(bytes, length);
}

void SetData(plist_t dict, const char* key, const std::string& bytes) {
    plist_dict_set_item(dict, key, plist_new_data(bytes.data(), bytes.size()));
}

}  // namespace

// Opening with O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open of a FIFO from waiting;
// the S_ISREG check then refuses it. Only st_size bytes are read, so a file that grows meanwhile
// is cut short. A file that shrinks hits end of file early, which returns nothing.
std::optional<std::string> ReadSmallFile(int dirFd, const char* name, size_t maxBytes) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > maxBytes)
        return std::nullopt;
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd.Get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<size_t>(got);
    }
    return text;
}

// The stored identity is used when it reads back whole. Otherwise a new self-signed key and
// certificate are made and published. Both paths end by reading the file, so processes racing here
// return the same identity.
std::optional<PhoneIdentity> LoadOrMakeIdentity(const std::string& dir) {
    UniqueFd folder = LockdownFolder(dir, false, false);
    if (folder.Valid())
        if (auto text = ReadSmallFile(folder.Get(), kIdentityFile, kMaxFile))
            if (auto identity = IdentityOf(*text)) return identity;
    folder = LockdownFolder(dir, false, true);
    if (!folder.Valid()) return std::nullopt;
    PkeyPtr key = NewKey();
    X509Ptr certificate = key ? MakeCertificate(key.get(), "Ruvo Virtual iPhone", key.get(), nullptr, false) : nullptr;
    if (!certificate) return std::nullopt;
    const std::string text = PrivateKeyPem(key.get()) + CertificatePem(certificate.get());
    // Written beside its name and linked into place, so that of two processes making an identity
    // at once the first one linked is the phone's and the other reads it.
    std::string temporary;
    // Creates the temporary file beside identity.pem; temporary receives the name it was given.
    UniqueFd out(replace_file::CreateTemporary(folder.Get(), kIdentityFile, 0600, temporary));
    if (!out.Valid()) return std::nullopt;
    // The data is synced before the link, so identity.pem never names a file whose contents are
    // not yet on disk.
    const bool written = replace_file::WriteAll(out.Get(), text.data(), text.size()) && ::fsync(out.Get()) == 0;
    out.Reset();
    // linkat refuses to overwrite an existing name (EEXIST), which is how the first process to
    // link wins. Any other link error falls through to the final read.
    if (written && ::linkat(folder.Get(), temporary.c_str(), folder.Get(), kIdentityFile, 0) != 0 &&
        errno == EEXIST) {
        // Someone else's identity is there: a whole one wins, a damaged one is replaced.
        auto there = ReadSmallFile(folder.Get(), kIdentityFile, kMaxFile);
        // renameat puts our file in place of a damaged one in a single atomic step. A reader then
        // sees either the old file or the new one, never a mix.
        if (!there || !IdentityOf(*there)) ::renameat(folder.Get(), temporary.c_str(), folder.Get(), kIdentityFile);
    }
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    auto final = ReadSmallFile(folder.Get(), kIdentityFile, kMaxFile);
    return final ? IdentityOf(*final) : std::nullopt;
}

// Builds the record a host keeps. A new root CA signs a host certificate over a new host key, and
// a device certificate over the phone's public key. The root and host private keys go into the
// record for the host. The result is null for an empty hostId or any failed step.
PlistHolder MakePairRecord(const std::string& devicePublicKeyPem, const std::string& hostId,
                           const std::string& systemBuid) {
    if (hostId.empty()) return nullptr;
    PkeyPtr deviceKey = ReadPublicKeyPkcs1(devicePublicKeyPem);
    PkeyPtr rootKey = NewKey();
    PkeyPtr hostKey = NewKey();
    if (!deviceKey || !rootKey || !hostKey) return nullptr;
    X509Ptr root = MakeCertificate(rootKey.get(), "Root", rootKey.get(), nullptr, true);
    X509Ptr host = root ? MakeCertificate(hostKey.get(), "Host", rootKey.get(), root.get(), false) : nullptr;
    X509Ptr device = root ? MakeCertificate(deviceKey.get(), "Device", rootKey.get(), root.get(), false) : nullptr;
    if (!host || !device) return nullptr;
    PlistHolder record(plist_new_dict());
    SetData(record.get(), "DeviceCertificate", CertificatePem(device.get()));
    SetData(record.get(), "HostCertificate", CertificatePem(host.get()));
    SetData(record.get(), "HostPrivateKey", PrivateKeyPem(hostKey.get()));
    SetData(record.get(), "RootCertificate", CertificatePem(root.get()));
    SetData(record.get(), "RootPrivateKey", PrivateKeyPem(rootKey.get()));
    plist_dict_set_item(record.get(), "HostID", plist_new_string(hostId.c_str()));
    plist_dict_set_item(record.get(), "SystemBUID", plist_new_string(systemBuid.c_str()));
    return record;
}

// A HostID becomes a file name in the pairings folder. Allowing only letters, digits and '-', up
// to 64 bytes, means it can't hold '/' or '.'. Example: "1A2B-3C" passes; "../x" fails at '.'.
bool IsValidHostId(const std::string& hostId) {
    if (hostId.empty() || hostId.size() > 64) return false;
    for (char c : hostId)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

// Returns nothing when the record is acceptable, or else the name of the error. The host and
// device certificates must verify under the root's key. The device certificate must hold this
// phone's key, so a record made for another phone is refused.
std::optional<std::string> CheckPairRecord(plist_t record, const PhoneIdentity& phone) {
    if (!record || plist_get_node_type(record) != PLIST_DICT) return "InvalidPairRecord";
    const auto hostId = StringMember(record, "HostID");
    if (!hostId) return "MissingHostID";
    if (!IsValidHostId(*hostId)) return "InvalidHostID";
    const auto buid = StringMember(record, "SystemBUID");
    if (!buid || buid->empty()) return "InvalidPairRecord";
    const auto rootPem = DataMember(record, "RootCertificate");
    const auto hostPem = DataMember(record, "HostCertificate");
    const auto devicePem = DataMember(record, "DeviceCertificate");
    X509Ptr root = rootPem ? ReadCertificate(*rootPem) : nullptr;
    X509Ptr host = hostPem ? ReadCertificate(*hostPem) : nullptr;
    X509Ptr device = devicePem ? ReadCertificate(*devicePem) : nullptr;
    if (!root || !host || !device) return "InvalidPairRecord";
    EVP_PKEY* rootKey = X509_get0_pubkey(root.get());
    if (!rootKey || X509_verify(host.get(), rootKey) != 1 || X509_verify(device.get(), rootKey) != 1)
        return "InvalidPairRecord";
    PkeyPtr mine = ReadPublicKeyPkcs1(phone.publicKeyPem);
    if (!mine || EVP_PKEY_eq(mine.get(), X509_get0_pubkey(device.get())) != 1) return "InvalidPairRecord";
    return std::nullopt;
}

std::optional<std::string> AcceptPairing(const std::string& dir, plist_t record) {
    const auto identity = LoadOrMakeIdentity(dir);
    if (!identity) return "InvalidPairRecord";
    // Saving goes on only after CheckPairRecord has passed. That check proved HostID, SystemBUID
    // and the three certificates present, so the dereferences below always find a value.
    if (auto error = CheckPairRecord(record, *identity)) return error;
    // What the phone keeps of its host: the public parts only.
    PlistHolder kept(plist_new_dict());
    for (const char* key : {"HostID", "SystemBUID"})
        plist_dict_set_item(kept.get(), key, plist_new_string(StringMember(record, key)->c_str()));
    for (const char* key : {"RootCertificate", "HostCertificate", "DeviceCertificate"})
        SetData(kept.get(), key, *DataMember(record, key));
    // Creates DIR/lockdown/pairings when missing. ReplaceFileAt then overwrites any earlier
    // pairing of the same HostID whole.
    UniqueFd folder = LockdownFolder(dir, true, true);
    const std::string hostId = *StringMember(record, "HostID");
    if (!folder.Valid() || !ReplaceFileAt(folder.Get(), hostId, ToXml(kept.get()), 0600))
        return "SavePairRecordFailed";
    return std::nullopt;
}

// A pairing counts only when the HostID inside the file equals the name asked for. A file copied
// under another host's name therefore matches nothing.
PlistHolder PairingOf(const std::string& dir, const std::string& hostId) {
    if (!IsValidHostId(hostId)) return nullptr;
    UniqueFd folder = LockdownFolder(dir, true, false);
    const auto text = folder.Valid() ? ReadSmallFile(folder.Get(), hostId.c_str(), kMaxFile) : std::nullopt;
    if (!text) return nullptr;
    PlistHolder pairing = ParsePlistInput(*text, PlistFormats::XmlOrBinary);
    if (!pairing || plist_get_node_type(pairing.get()) != PLIST_DICT || StringMember(pairing.get(), "HostID") != hostId)
        return nullptr;
    return pairing;
}

bool IsPairedHost(const std::string& dir, const std::string& hostId) { return PairingOf(dir, hostId) != nullptr; }

// Removing a pairing that does not exist is not reported.
void ForgetPairing(const std::string& dir, const std::string& hostId) {
    if (!IsValidHostId(hostId)) return;
    UniqueFd folder = LockdownFolder(dir, true, false);
    if (folder.Valid()) ::unlinkat(folder.Get(), hostId.c_str(), 0);
}

// TLS.

TlsSession::~TlsSession() {
    SSL_free(m_ssl);  // frees both BIOs
    SSL_CTX_free(m_context);
}

// Each session gets its own server context, with the phone's certificate and key. The pairing
// gives the certificates a host may present.
std::unique_ptr<TlsSession> TlsSession::Make(const PhoneIdentity& phone, plist_t pairing) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    // No session tickets: each lockdown session is a handshake of its own, and nothing the host
    // did not ask for is left in the stream when it leaves TLS again.
    SSL_CTX_set_num_tickets(context, 0);
    // Phones take TLS 1.0 and up: libimobiledevice offers only 1.0 to a phone whose version it
    // has not asked (a client made without its handshake), which OpenSSL's default level refuses.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    X509Ptr certificate = ReadCertificate(phone.certPem);
    PkeyPtr key = ReadPrivateKey(phone.keyPem);
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    // Any failed step frees what was made so far. out is the last step, so on this path it is
    // always null and only in needs freeing. certificate and key are freed by their pointers.
    if (!certificate || !key || SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key.get()) != 1 || !(ssl = SSL_new(context)) ||
        !(in = BIO_new(BIO_s_mem())) || !(out = BIO_new(BIO_s_mem()))) {
        BIO_free(in);
        SSL_free(ssl);
        SSL_CTX_free(context);
        ERR_clear_error();
        return nullptr;
    }
    // From here ssl owns both BIOs, and the destructor's SSL_free releases them.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    // The host's certificate is asked for and compared with its pairing once the handshake is
    // done, not with a CA.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    std::unique_ptr<TlsSession> session(new TlsSession(context, ssl, in, out));
    // Certificates missing from the pairing are skipped. A pairing that has neither accepts no
    // peer.
    for (const char* name : {"RootCertificate", "HostCertificate"})
        if (const auto pem = DataMember(pairing, name)) session->m_hostCertificates.push_back(*pem);
    return session;
}

// Feeds ciphertext in, drives the handshake, and appends decrypted text to plain. Once a call
// fails, every later call returns false. Handshake replies land in m_out, so the caller takes them
// with TakeOutput after each call.
bool TlsSession::Receive(std::string_view cipher, std::string* plain) {
    if (m_failed) return false;
    if (m_hostClosed) {
        m_afterClose.append(cipher);
        return true;
    }
    if (!cipher.empty() && BIO_write(m_in, cipher.data(), static_cast<int>(cipher.size())) != static_cast<int>(cipher.size())) {
        m_failed = true;
        return false;
    }
    if (!SSL_is_init_finished(m_ssl)) {
        const int done = SSL_do_handshake(m_ssl);
        if (done != 1) {
            const int error = SSL_get_error(m_ssl, done);
            ERR_clear_error();
            // A client still speaking plain text, or one that cannot agree, fails here.
            m_failed = error != SSL_ERROR_WANT_READ;
            return !m_failed;
        }
        // Runs once, on the call that finishes the handshake; later calls skip this block. A peer
        // that is not the paired host fails the session before any plain text is read.
        if (!PeerIsPairedHost()) {
            m_failed = true;
            return false;
        }
    }
    char buffer[16 * 1024];
    // Drains every whole record now buffered. A partial record waits in m_in for the next call
    // (SSL_ERROR_WANT_READ).
    for (;;) {
        const int got = SSL_read(m_ssl, buffer, sizeof buffer);
        if (got > 0) {
            plain->append(buffer, static_cast<size_t>(got));
            continue;
        }
        const int error = SSL_get_error(m_ssl, got);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) return true;
        if (error == SSL_ERROR_ZERO_RETURN) {
            // The host's close_notify: what follows is plain text again.
            m_hostClosed = true;
            return true;
        }
        // A broken record: the stream ends.
        m_failed = true;
        return false;
    }
}

// The peer's certificate must equal the pairing's root or host certificate by X509_cmp. No chain
// is built.
bool TlsSession::PeerIsPairedHost() const {
    X509Ptr peer(SSL_get1_peer_certificate(m_ssl));
    if (!peer) return false;
    for (const std::string& pem : m_hostCertificates) {
        X509Ptr expected = ReadCertificate(pem);
        if (expected && X509_cmp(peer.get(), expected.get()) == 0) return true;
    }
    return false;
}

bool TlsSession::Send(std::string_view plain) {
    if (m_failed || !SSL_is_init_finished(m_ssl)) return false;
    while (!plain.empty()) {
        // Each SSL_write is given at most 1 GiB, so the length always fits an int. The loop sends
        // the rest of a longer text.
        const int sent = SSL_write(m_ssl, plain.data(), static_cast<int>(std::min<size_t>(plain.size(), 1 << 30)));
        if (sent <= 0) {
            ERR_clear_error();
            m_failed = true;
            return false;
        }
        plain.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Moves all pending ciphertext, from the handshake or from Send, to cipher for the caller to write
// to the host.
void TlsSession::TakeOutput(std::string* cipher) {
    char buffer[16 * 1024];
    for (;;) {
        const int got = BIO_read(m_out, buffer, sizeof buffer);
        if (got <= 0) return;
        cipher->append(buffer, static_cast<size_t>(got));
    }
}

// True while the handshake is unfinished, or while m_in still holds bytes not yet taken as a
// record.
bool TlsSession::Busy() const { return !SSL_is_init_finished(m_ssl) || BIO_pending(m_in) > 0; }

// After this, the stream goes on in plain text with the returned bytes.
std::string TlsSession::Leave() {
    // What is left in the input, then what came after the host's close_notify, in their order.
    std::string rest;
    char buffer[16 * 1024];
    for (;;) {
        const int got = BIO_read(m_in, buffer, sizeof buffer);
        if (got <= 0) break;
        rest.append(buffer, static_cast<size_t>(got));
    }
    rest += m_afterClose;
    m_afterClose.clear();
    return rest;
}

}  // namespace ruvo::phone
