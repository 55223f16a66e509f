// What every fuzz entry shares: the input cut into the files of a base, a
// scratch directory of the process's own, and the check that stops a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::fuzz {

using Bytes = std::vector<uint8_t>;

// The input as `files` files: a little-endian 32-bit length for each file
// but the last, then the bytes of the files in order, each cut to what the
// input still holds; the last file takes the rest. Any input splits.
std::vector<Bytes> SplitInput(const uint8_t* data, std::size_t size, std::size_t files);
// The input that SplitInput turns into these files.
Bytes JoinInput(const std::vector<Bytes>& files);

// An empty directory scratch/name, made afresh for each input. The scratch
// directory lies below TMPDIR and goes when the process exits.
std::string FreshDir(const std::string& name);

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
// Writes files[i] as dir/names[i].
void WriteFiles(const std::string& dir, const std::vector<std::string>& names,
                const std::vector<Bytes>& files);
// The files dir/names[i], read back as the input of a base.
Bytes JoinFiles(const std::string& dir, const std::vector<std::string>& names);

// Ends the process with the broken rule on stderr: a fuzzer reports it as a
// finding, a replay test fails.
void Check(bool holds, const char* rule);

}  // namespace kestrel::fuzz
