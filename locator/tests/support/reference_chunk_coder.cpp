// The plain chunk encoder: a transcription of the format's encoder with no shortcut. The
// window, the sum key W[q] + 2*W[q+1] + 4*W[q+2] with its 1792 heads, the walk of the whole
// chain, strictly-longer replacement, the stop at 64, the clamp and the give-up check at
// capacity - 25 are all as written in the format notes of chunk_coder.cpp.
#include "reference_chunk_coder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Packs one piece in a single greedy pass. Compress resets the state and fills the window, then at
// each position passes FindMatch's result to Literal or Match, which write the item and enter the
// positions they pass into the chains. Flush opens a new flag byte after eight items and may end
// the run. ReferencePackChunk adds the header and stores the piece raw when Compress returns -1.
class ReferenceEncoder {
public:
    int Compress(uint8_t* out, int capacity, const uint8_t* src, int length) {
        if (length <= 0 || capacity <= 25) return -1;
        out_ = out;
        capacity_ = capacity;
        flagPos_ = 0;
        outLen_ = 1;
        mask_ = 0x80;
        flags_ = 0;
        src_ = src;
        srcLen_ = length;
        loaded_ = 0;
        F_ = 0;
        std::fill(std::begin(W_), std::end(W_), uint8_t(0xA5));  // bytes past F are arbitrary
        Fill();
        // Clearing the heads is enough to forget the last piece: Enter writes link_[q] before any
        // walk can reach q.
        std::fill(std::begin(head_), std::end(head_), int16_t(-1));
        P_ = 0;
        while (P_ < F_) {
            int d = 0;
            int m = FindMatch(d);
            m = std::min({m, 255, F_ - P_});
            bool gaveUp = m <= 2 ? Literal() : Match(m, d);
            if (gaveUp) return -1;
            // While source remains, a step at P_ <= 6144 sees at least 6400 - 6144 = 256 bytes
            // ahead, enough for a match of 255. After the slide P_ is at least 4097, so the full
            // reach of 4095 is kept.
            if (P_ > 6144) Slide();
        }
        out_[flagPos_] = flags_;
        // The last item filled its group, so Flush has reserved a flag byte that no item uses.
        if (mask_ == 0x80) outLen_ -= 1;
        return outLen_;
    }

private:
    // At most 7 * 255 = 1785, inside the 1792 heads. Different triples can share a key, so
    // FindMatch compares the bytes themselves.
    int Key(int q) const { return W_[q] + 2 * W_[q + 1] + 4 * W_[q + 2]; }
    void Enter(int q) {
        int k = Key(q);
        link_[q] = head_[k];
        head_[k] = int16_t(q);
    }
    void Fill() {
        while (F_ < 6400 && loaded_ < srcLen_) W_[F_++] = src_[loaded_++];
    }
    bool Flush() {
        out_[flagPos_] = flags_;
        flagPos_ = outLen_;
        outLen_ += 1;
        mask_ = 0x80;
        flags_ = 0;
        // Eight items take at most 24 bytes. With capacity 100 the run goes on only up to outLen_
        // 74, so the next group ends by 98 and its Flush by 99.
        return outLen_ >= capacity_ - 25;
    }
    bool Literal() {
        out_[outLen_++] = W_[P_];
        mask_ >>= 1;
        if (mask_ == 0 && Flush()) return true;
        // Entering lags one position behind, so distance 1 is never found: a run of one value
        // starts with two literals, then matches at distance 2.
        if (P_ > 0) Enter(P_ - 1);
        P_ += 1;
        return false;
    }
    bool Match(int m, int d) {
        if (m <= 16) {
            // Length 9 at distance 3 gives 0x7003, written 03 70. Codes stop at 14 here, because
            // 15 marks the three-byte form.
            unsigned word = unsigned(d) | unsigned(m - 2) << 12;
            out_[outLen_++] = uint8_t(word);
            out_[outLen_++] = uint8_t(word >> 8);
        } else {
            unsigned word = unsigned(d) | 0xF000;
            out_[outLen_++] = uint8_t(word);
            out_[outLen_++] = uint8_t(word >> 8);
            out_[outLen_++] = uint8_t(m);
        }
        flags_ |= mask_;
        mask_ >>= 1;
        if (mask_ == 0 && Flush()) return true;
        for (int q = P_ - 1; q <= P_ + m - 2; ++q)
            if (q >= 0) Enter(q);
        P_ += m;
        return false;
    }
    int FindMatch(int& d) {
        int low = std::max(0, P_ - 4095);
        int best = 1;
        for (int s = head_[Key(P_)]; s >= low; s = link_[s]) {
            int n = 0;
            while (P_ + n < F_ && W_[s + n] == W_[P_ + n]) ++n;
            // The chain runs from nearest to farthest, so among equal lengths the nearest
            // candidate stays.
            if (n > best) {
                best = n;
                d = P_ - s;
                if (n >= 64) break;
            }
        }
        return best;
    }
    void Slide() {
        std::memmove(W_, W_ + 2048, 4352);
        std::memmove(link_, link_ + 2048, 4352 * sizeof(int16_t));
        P_ -= 2048;
        F_ -= 2048;
        Fill();
        // Positions below 2048 have left the window and turn negative, which ends a walk just as
        // -1 does: 2047 becomes -1, 5000 becomes 2952.
        for (auto& h : head_)
            if (h >= 0) h = int16_t(h - 2048);
        for (int i = 0; i < 4352; ++i)
            if (link_[i] >= 0) link_[i] = int16_t(link_[i] - 2048);
    }

    uint8_t W_[6402];
    int16_t head_[1792];
    int16_t link_[6400];
    uint8_t* out_ = nullptr;
    int capacity_ = 0, flagPos_ = 0, outLen_ = 0;
    uint8_t mask_ = 0, flags_ = 0;
    const uint8_t* src_ = nullptr;
    int srcLen_ = 0, loaded_ = 0, P_ = 0, F_ = 0;
};

ReferenceEncoder encoder;  // large: kept off the stack

}  // namespace

int ReferenceLzCompress(uint8_t* out, int capacity, const uint8_t* source, int length) {
    return encoder.Compress(out, capacity, source, length);
}

std::vector<uint8_t> ReferencePackChunk(const uint8_t* source, size_t length) {
    std::vector<uint8_t> chunk(6 + length + 1);
    // The capacity is the piece's own length, so a packed payload is always shorter than the
    // piece, and pieces of up to 25 bytes are stored.
    const int n = length == 0 ? -1 : ReferenceLzCompress(chunk.data() + 6, int(length), source, int(length));
    const bool packed = n >= 0;
    const unsigned payload = packed ? unsigned(n) : unsigned(length);
    chunk[0] = 0x44;
    chunk[1] = packed ? 0x50 : 0x55;
    chunk[2] = uint8_t(payload);
    chunk[3] = uint8_t(payload >> 8);
    chunk[4] = uint8_t(length);
    chunk[5] = uint8_t(length >> 8);
    if (!packed && length > 0) std::memcpy(chunk.data() + 6, source, length);
    chunk.resize(6 + payload);
    return chunk;
}
