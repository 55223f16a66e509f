// The fuzzed readers: one entry per reader of files another program writes,
// and the seeds it starts from. The fuzzers, the seed writer and the replay
// test all go through this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"

namespace kestrel::fuzz {

struct Reader {
    const char* name;
    // Lays the input out as the reader's files and reads them as the
    // program does. Returns normally whatever the bytes.
    void (*run)(const uint8_t* data, std::size_t size);
    // Inputs made from the bases and files the tests lay out.
    std::vector<Bytes> (*seeds)();
};

const std::vector<Reader>& Readers();
// nullptr when no reader has that name.
const Reader* FindReader(const std::string& name);

// The entries, one file each.
void RunHudson(const uint8_t* data, std::size_t size);
void RunJam(const uint8_t* data, std::size_t size);
void RunSquish(const uint8_t* data, std::size_t size);
void RunMsgDir(const uint8_t* data, std::size_t size);
void RunAreasBbs(const uint8_t* data, std::size_t size);
void RunConfig(const uint8_t* data, std::size_t size);
void RunConversions(const uint8_t* data, std::size_t size);
std::vector<Bytes> HudsonSeeds();
std::vector<Bytes> JamSeeds();
std::vector<Bytes> SquishSeeds();
std::vector<Bytes> MsgDirSeeds();
std::vector<Bytes> AreasBbsSeeds();
std::vector<Bytes> ConfigSeeds();
std::vector<Bytes> ConversionSeeds();

// Seed help: posts count messages through the program's own writer into the
// area id (created when missing), with kludges and lines lines of text each.
void PostSamples(const std::string& id, int count, int lines);
// The text files of the sample node in the source tree.
Bytes SampleNodeFile(const std::string& name);

}  // namespace kestrel::fuzz
