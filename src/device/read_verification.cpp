// Verified reads: each read confirmed by another before it is taken.
//
// The bus fault this guards against only ever sets bit 7 of a byte, never
// clears it. So two reads that differ in bits 0-6 saw the chip update its
// outputs in between, and two that differ only in bit 7, every difference
// in the same direction, hold the true bytes in their bitwise AND: a 0 in
// bit 7 cannot have been made by the fault. Anything else is read again.
#include <array>
#include <cstring>

#include "device/impl.hpp"

namespace tarsio {
namespace {

// Reads beyond the first before an attempt gives up: an update between two
// reads costs one, a flip in each of two reads another.
constexpr int EXTRA_READS = 3;
constexpr std::size_t MAX_LEN = 128;

// The settled bytes of two reads into `out`, or false when they cannot be.
bool settle(const std::uint8_t* a, const std::uint8_t* b, std::size_t len, std::uint8_t* out) {
    bool a_has_more = false, b_has_more = false;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t difference = a[i] ^ b[i];
        if ((difference & 0x7F) != 0) return false;  // the chip updated in between
        if (difference != 0) ((a[i] & 0x80) != 0 ? a_has_more : b_has_more) = true;
    }
    if (a_has_more && b_has_more) return false;
    for (std::size_t i = 0; i < len; ++i) out[i] = a[i] & b[i];
    return true;
}

template <typename Read>
bool read_settled(BNO055::Impl& impl, std::uint8_t* out, std::size_t len, Read read) {
    std::array<std::uint8_t, MAX_LEN> previous{}, next{};
    if (!read(previous.data())) return false;
    for (int i = 0; i < EXTRA_READS; ++i) {
        if (!read(next.data())) return false;
        if (settle(previous.data(), next.data(), len, out)) return true;
        previous = next;
    }
    impl.refuseSample();
    return false;
}

}  // namespace

bool BNO055::Impl::read8_attempt(std::uint8_t reg, std::uint8_t& value) {
    if (!read_verification) return read8_raw(reg, value);
    return read_settled(*this, &value, 1, [&](std::uint8_t* into) { return read8_raw(reg, *into); });
}

bool BNO055::Impl::readLen_attempt(std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    if (!read_verification || len > MAX_LEN) return readLen_raw(reg, buf, len);
    return read_settled(*this, buf, len, [&](std::uint8_t* into) { return readLen_raw(reg, into, len); });
}

void BNO055::setReadVerification(bool enabled) {
    impl_->read_verification_chosen = true;
    impl_->read_verification = enabled;
}

bool BNO055::isReadVerificationActive() const { return impl_->read_verification; }

}  // namespace tarsio
