/*
 * Implements the request's case-insensitive header lookup and body-length sum, plus
 * BodyPieceReader. The reader streams a pieces body by walking m_pieces with an index and an
 * offset within the current piece. Byte pieces are copied from memory. File pieces are opened only
 * when reached and read with pread at the offset, and their descriptor is closed when the piece is
 * used up, on seek, or on destruction.
 */
#include "platform/net/URLRequest.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::net {

// Scans linearly with strcasecmp, so "content-type" finds "Content-Type". If the map holds both
// spellings, the one that sorts first by byte order wins.
std::optional<std::string> URLRequest::headerValue(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

// File pieces count their declared fileLength, not the file's current size on disk.
int64_t URLRequest::bodyPiecesLength() const
{
    int64_t total = 0;
    for (const auto& piece : bodyPieces)
        total += piece.size();
    return total;
}

BodyPieceReader::BodyPieceReader(std::vector<BodyPiece> pieces) : m_pieces(std::move(pieces)) { }

BodyPieceReader::~BodyPieceReader() { closeFile(); }

void BodyPieceReader::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Each call returns bytes from one piece only, so a read can return fewer than capacity before the
// end; only a 0 after real capacity means the end. A capacity of 0 returns 0 at once, even
// mid-body.
core::Result<size_t> BodyPieceReader::read(char* buffer, size_t capacity)
{
    if (capacity == 0)
        return size_t(0);
    while (m_index < m_pieces.size()) {
        const auto& piece = m_pieces[m_index];
        int64_t left = piece.size() - m_offset;
        // Used-up or zero-length pieces are skipped here. The previous piece's file is closed
        // first, so at most one descriptor is open at a time.
        if (left <= 0) {
            closeFile();
            ++m_index;
            m_offset = 0;
            continue;
        }
        // want never exceeds what the piece still declares, so a file longer than fileLength is
        // cut off there. For example, a piece with 4 bytes left and capacity 1024 reads 4.
        size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(capacity)));
        if (piece.filePath.empty()) {
            std::memcpy(buffer, piece.bytes.data() + m_offset, want);
            m_offset += static_cast<int64_t>(want);
            return want;
        }
        if (m_fd < 0) {
            m_fd = ::open(piece.filePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (m_fd < 0)
                return core::Error("NSPOSIXErrorDomain", errno, std::strerror(errno));
        }
        ssize_t got;
        // pread reads at m_offset without moving a shared file position, and the call is retried
        // when a signal interrupts it.
        do {
            got = ::pread(m_fd, buffer, want, m_offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return core::Error("NSPOSIXErrorDomain", errno, std::strerror(errno));
        if (got == 0)
            return core::Error("NSPOSIXErrorDomain", EIO, "the file " + piece.filePath + " ended before its part of the body");
        m_offset += got;
        return static_cast<size_t>(got);
    }
    return size_t(0);
}

// Walks the pieces, subtracting their sizes. Offset 7 over pieces of 5 and 4 bytes lands in piece
// 1 at offset 2. An offset exactly on a boundary moves to the start of the next piece, and exactly
// the total leaves the reader at the end and returns true.
bool BodyPieceReader::seek(int64_t offset)
{
    closeFile();
    m_index = 0;
    m_offset = 0;
    while (m_index < m_pieces.size() && offset >= m_pieces[m_index].size()) {
        offset -= m_pieces[m_index].size();
        ++m_index;
    }
    if (m_index == m_pieces.size())
        return offset == 0;
    m_offset = offset;
    return true;
}

// Reads in 1 MiB chunks until read returns 0. It stops at the first error, and the bytes gathered
// so far are not returned.
core::Result<std::string> BodyPieceReader::readAll()
{
    std::string out;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        auto got = read(buffer.data(), buffer.size());
        if (!got)
            return got.error();
        if (*got == 0)
            return out;
        out.append(buffer.data(), *got);
    }
}

}
