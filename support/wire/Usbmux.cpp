// Usbmux: encoding and taking apart usbmux messages.
#include "Usbmux.h"

#include <algorithm>

#include "Endian.h"
#include "PlistInput.h"

namespace ruvo::wire::usbmux {

std::string Encode(uint32_t tag, plist_t message) {
    const std::string xml = ToXml(message);
    // An unwritable node yields an empty string rather than a header announcing no body.
    if (xml.empty()) return {};
    std::string bytes(kHeaderBytes, '\0');
    auto* header = reinterpret_cast<unsigned char*>(bytes.data());
    // The length field counts the header too: 200 bytes of XML give 216.
    StoreLittleEndian32(header, static_cast<uint32_t>(kHeaderBytes + xml.size()));
    StoreLittleEndian32(header + 4, kVersion);
    StoreLittleEndian32(header + 8, kPlistMessage);
    StoreLittleEndian32(header + 12, tag);
    bytes += xml;
    return bytes;
}

std::string EncodeResult(uint32_t tag, uint64_t number) {
    PlistHolder result(plist_new_dict());
    plist_dict_set_item(result.get(), "MessageType", plist_new_string("Result"));
    plist_dict_set_item(result.get(), "Number", plist_new_uint(number));
    // The dictionary goes out through Encode, so a Result carries the same header as any message
    // and the caller's tag.
    return Encode(tag, result.get());
}

Take TakeMessage(std::string_view buffer, uint32_t maxBody, Header* header, std::string_view* body, size_t* messageBytes) {
    if (buffer.size() < kHeaderBytes) return Take::Incomplete;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
    Header h{LoadLittleEndian32(p), LoadLittleEndian32(p + 4), LoadLittleEndian32(p + 8), LoadLittleEndian32(p + 12)};
    // Lengths are judged before the buffer is known to hold them, so a header announcing too large
    // a body is Malformed at once rather than Incomplete while bytes pile up. The first test also
    // keeps the subtraction from wrapping. With maxBody 4, a length of 20 passes and 21 fails.
    if (h.length <= kHeaderBytes || h.length - kHeaderBytes > maxBody) return Take::Malformed;
    if (h.version != kVersion || h.type != kPlistMessage) return Take::Malformed;
    if (buffer.size() < h.length) return Take::Incomplete;
    *header = h;
    *body = buffer.substr(kHeaderBytes, h.length - kHeaderBytes);
    *messageBytes = h.length;
    return Take::Frame;
}

PlistHolder ReadMessage(int fd, uint32_t maxBody, std::chrono::steady_clock::time_point deadline, uint32_t* tag) {
    const auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already past gives 0, not a negative wait, so ReadExact fails at once instead
        // of waiting without limit.
        return static_cast<int>(std::max<int64_t>(0, ms.count()));
    };
    std::string bytes(kHeaderBytes, '\0');
    if (!ReadExact(fd, bytes.data(), kHeaderBytes, left())) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint32_t length = LoadLittleEndian32(p);
    // The length is bounded before resize, so maxBody caps what a peer can make this allocate.
    if (length <= kHeaderBytes || length - kHeaderBytes > maxBody) return nullptr;
    bytes.resize(length);
    if (!ReadExact(fd, bytes.data() + kHeaderBytes, length - kHeaderBytes, left())) return nullptr;
    Header header;
    std::string_view body;
    size_t used = 0;
    // TakeMessage reads the whole message again to check version and type and to slice out the
    // body.
    if (TakeMessage(bytes, maxBody, &header, &body, &used) != Take::Frame) return nullptr;
    PlistHolder message = ParsePlistInput(body, PlistFormats::XmlOrBinary);
    if (!message || plist_get_node_type(message.get()) != PLIST_DICT) return nullptr;
    if (tag) *tag = header.tag;
    return message;
}

}  // namespace ruvo::wire::usbmux
