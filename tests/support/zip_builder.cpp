/*
 * Builds archives with minizip and can then alter their bytes on disk. writeZip() creates the
 * archive and hands each member to writeMember(), which takes the normal deflate path or a raw
 * path that lets it dictate the CRC. patchFile() works on the finished file, without knowledge of
 * the zip format.
 */
#include "support/zip_builder.h"

#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

namespace zarvo_test {

namespace {

bool writeMember(zipFile zip, const ZipMember& member)
{
    zip_fileinfo info = {};
    // In raw mode minizip stores the bytes as given and takes size and CRC from the closing call,
    // which is what makes a false CRC possible.
    const bool raw = member.wrongCrc;
    if (zipOpenNewFileInZip2(zip, member.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                             raw ? 0 : Z_DEFLATED, raw ? 0 : Z_DEFAULT_COMPRESSION, raw ? 1 : 0) != ZIP_OK)
        return false;
    if (!member.content.empty() &&
        zipWriteInFileInZip(zip, member.content.data(), static_cast<unsigned>(member.content.size())) != ZIP_OK)
        return false;
    if (!raw)
        return zipCloseFileInZip(zip) == ZIP_OK;
    const uLong rightCrc =
        crc32(0, reinterpret_cast<const Bytef*>(member.content.data()), static_cast<uInt>(member.content.size()));
    // XOR with a non-zero constant changes the value whatever the content is, so the CRC cannot
    // match by chance.
    return zipCloseFileInZipRaw(zip, member.content.size(), rightCrc ^ 0x5a5a5a5a) == ZIP_OK;
}

} // namespace

bool writeZip(const std::string& path, const std::vector<ZipMember>& members)
{
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    bool written = true;
    for (const ZipMember& member : members)
        written = written && writeMember(zip, member);
    // zipClose comes first in the condition, so the archive is closed even when a member failed.
    return zipClose(zip, nullptr) == ZIP_OK && written;
}

bool patchFile(const std::string& path, const std::string& from, const std::string& to)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Equal lengths keep the offsets and sizes recorded in the archive valid. A text that does not
    // occur is a failure too, and the file stays untouched.
    if (from.size() != to.size() || bytes.find(from) == std::string::npos)
        return false;
    // The search goes on behind the replacement, so inserted text is not matched again.
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

} // namespace zarvo_test
