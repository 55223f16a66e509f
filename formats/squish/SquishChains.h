// The frames of a Squish data file and the two doubly linked chains through
// them: messages and free frames. Another program, or a crash, may leave links
// that point outside the file or loop back; every link is checked before it is
// followed and every change is checked in full before the first byte of it is
// written, so a damaged base makes an operation fail without changing anything.
#pragma once

#include <cstdint>

#include "common/FileShare.h"
#include "formats/squish/SquishRecords.h"

namespace kestrel {

// A chain's first and last frame, as the base header keeps them.
struct ChainEnds {
    uint32_t& head;
    uint32_t& tail;
};

class SquishChains {
  public:
    // headerLen: the base header's length, where the first frame may start.
    SquishChains(File& data, uint32_t headerLen);

    // Reads the frame header at offset; false when no whole frame header with
    // the frame id lies there.
    bool ReadFrame(uint32_t offset, SquishFrameHeader& f);
    // ReadFrame, and the room the frame announces lies within the file too.
    bool ReadWholeFrame(uint32_t offset, SquishFrameHeader& f);
    void WriteFrame(uint32_t offset, const SquishFrameHeader& f);

    // Best fit for length bytes among the free frames: the smallest frame that
    // is large enough, the first of equal ones, an exact fit at once. offset is
    // 0 when none fits. False when the free chain is damaged.
    bool FindFreeFrame(const ChainEnds& free, uint32_t length, uint32_t& offset,
                       SquishFrameHeader& found);

    // Checks that the frame at offset can be taken out of its chain: its
    // neighbours link back to it, or the chain ends at it.
    bool CanUnlink(const SquishFrameHeader& f, uint32_t offset, const ChainEnds& chain);
    void Unlink(const SquishFrameHeader& f, const ChainEnds& chain);
    // Checks that the chain's tail is a frame that ends the chain.
    bool CanAppend(const ChainEnds& chain, uint32_t offset);
    // Puts the frame at the end of the chain and writes it (its links set).
    void Append(SquishFrameHeader& f, uint32_t offset, const ChainEnds& chain);

    int64_t FileSize() const { return fileSize_; }
    // Takes the file size again after the file grew.
    void Refresh();

  private:
    // The most frames the file can hold: no walk may take more steps.
    uint64_t MaxFrames() const;

    File& data_;
    uint32_t headerLen_;
    int64_t fileSize_;
};

}  // namespace kestrel
