#pragma once

// An HTTP(S) or file request as a URL session sends it: a value type, copied freely.

#include "platform/core/Result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

// A piece of a body sent in pieces: bytes held here, or the first `fileLength` bytes of a
// file read while the request is sent.
struct BodyPiece {
    std::string bytes;
    std::string filePath; // a file piece when not empty
    int64_t fileLength { 0 };

    int64_t size() const { return filePath.empty() ? static_cast<int64_t>(bytes.size()) : fileLength; }
};

struct URLRequest {
    // What the body is: nothing, bytes held here, a file read while the request is sent
    // (sent chunked, without a length, unless the caller gives Content-Length), or pieces of
    // bytes and files sent one after the other with their total as the length (a file that
    // has become shorter than its piece fails the task).
    enum class BodyKind { None, Bytes, StreamFromFile, Pieces };

    std::string url;
    std::string method { "GET" };
    // The request's complete header fields, names as the caller wrote them. The session adds
    // Host, Content-Length and Connection itself and owns them.
    std::map<std::string, std::string> headers;
    BodyKind bodyKind { BodyKind::None };
    std::string body;          // BodyKind::Bytes
    std::string bodyFilePath;  // BodyKind::StreamFromFile
    std::vector<BodyPiece> bodyPieces; // BodyKind::Pieces
    // Seconds without a byte either way (connect included) before -1001; 0 takes the
    // session configuration's value.
    double timeoutInterval { 0 };

    // The first header whose name matches `name` ignoring letter case.
    std::optional<std::string> headerValue(const std::string& name) const;
    // The byte count of the pieces.
    int64_t bodyPiecesLength() const;
};

// Reads a body made of pieces from its start, or from any offset; each file is opened when
// its piece is reached.
class BodyPieceReader {
public:
    explicit BodyPieceReader(std::vector<BodyPiece> pieces);
    ~BodyPieceReader();
    BodyPieceReader(const BodyPieceReader&) = delete;
    BodyPieceReader& operator=(const BodyPieceReader&) = delete;

    // Up to `capacity` bytes; 0 at the end. A file that cannot be read or ends before its
    // piece does is an error.
    core::Result<size_t> read(char* buffer, size_t capacity);
    // False past the end.
    bool seek(int64_t offset);
    // Everything from the current offset to the end.
    core::Result<std::string> readAll();

private:
    void closeFile();

    std::vector<BodyPiece> m_pieces;
    size_t m_index { 0 };
    int64_t m_offset { 0 }; // within the current piece
    int m_fd { -1 };
};

}
