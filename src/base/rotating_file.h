// A file that is appended to and, once it has grown past a size limit, moved
// one step along a fixed number of numbered copies ("path", "path.1", ...).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace zarvo {

class RotatingFile
{
public:
    // A count of 1 or less is raised to 2; a huge one is bounded.
    RotatingFile(std::string path, int64_t sizeLimit, int64_t fileCount);
    virtual ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // The stream to write to, rotated and opened as needed; check is_open().
    virtual std::ofstream& getOfStream();

    bool shouldRotate();
    bool rotate();
    void open();
    // The path for 0, the path + "." + i otherwise.
    std::string filePath(int64_t i) const;
    void removeFileRotations();
    int64_t countFiles() const;

    int64_t sizeLimit() const { return sizeLimit_; }
    int64_t fileCount() const { return fileCount_; }

    // More files than this would make one rotation check too many names.
    static constexpr int64_t maxFileCount = 1000;

private:
    std::streamoff position();

    std::ofstream stream_;
    std::string path_;
    int64_t sizeLimit_;
    int64_t fileCount_;
};

} // namespace zarvo
