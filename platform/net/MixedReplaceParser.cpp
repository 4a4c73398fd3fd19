/*
 * Splits a multipart/x-mixed-replace stream incrementally with a state machine (Preamble,
 * Delimiter, Headers, Body, Epilogue) over one buffer holding unconsumed bytes. feed appends each
 * chunk and runs the step for the current state until a step needs more bytes. Each step erases
 * what it consumed and sets the next state. Bytes that could still start a delimiter are held back
 * across calls, and finish releases what remains of a last body.
 */
#include "platform/net/MixedReplaceParser.h"

#include "platform/core/Strings.h"

#include <algorithm>

namespace platform::net {

MixedReplaceParser::MixedReplaceParser(std::string boundary)
    : m_delimiter("--" + std::move(boundary))
{
}

// Loops until a step returns false or the epilogue is reached, so one chunk may complete several
// parts.
void MixedReplaceParser::feed(const char* data, size_t size, const PartHandler& onPart, const DataHandler& onData)
{
    m_buffer.append(data, size);
    for (;;) {
        switch (m_state) {
        case State::Epilogue:
            // Everything after the closing delimiter, in this chunk and later ones, is discarded.
            m_buffer.clear();
            return;
        case State::Preamble: {
            size_t pos = findDelimiterLine();
            if (pos == std::string::npos) {
                keepTail();
                return;
            }
            // Drops the preamble so the buffer starts with the delimiter, which takeDelimiter
            // expects.
            m_buffer.erase(0, pos);
            m_state = State::Delimiter;
            break;
        }
        case State::Delimiter:
            if (!takeDelimiter())
                return;
            break;
        case State::Headers:
            if (!takeHeaders(onPart))
                return;
            break;
        case State::Body:
            if (!takeBody(onData))
                return;
            break;
        }
    }
}

void MixedReplaceParser::finish(const DataHandler& onData)
{
    // Only a body in progress releases its held-back tail; in other states leftover bytes are
    // discarded.
    if (m_state == State::Body && !m_buffer.empty())
        onData(m_buffer);
    m_buffer.clear();
}

bool MixedReplaceParser::takeDelimiter()
{
    // m_buffer starts with the delimiter.
    auto eol = m_buffer.find('\n', m_delimiter.size());
    // The closing test runs before the line-end test, so "--b--" ends the stream even without a
    // following newline.
    bool closing = m_buffer.size() >= m_delimiter.size() + 2 && m_buffer.compare(m_delimiter.size(), 2, "--") == 0;
    if (closing) {
        m_state = State::Epilogue;
        return true;
    }
    if (eol == std::string::npos)
        return false;
    m_buffer.erase(0, eol + 1);
    m_state = State::Headers;
    return true;
}

bool MixedReplaceParser::takeHeaders(const PartHandler& onPart)
{
    size_t end = std::string::npos, skip = 0;
    // A blank first line means a part without header fields.
    if (m_buffer.compare(0, 2, "\r\n") == 0) {
        end = 0;
        skip = 2;
    } else if (!m_buffer.empty() && m_buffer[0] == '\n') {
        end = 0;
        skip = 1;
    } else if ((end = m_buffer.find("\r\n\r\n")) != std::string::npos) {
        skip = 4;
    } else if ((end = m_buffer.find("\n\n")) != std::string::npos) {
        skip = 2;
    }
    if (end == std::string::npos)
        return false;
    Fields fields;
    if (end > 0) {
        // Lines without a colon are skipped.
        for (const auto& line : core::split(std::string_view(m_buffer).substr(0, end), '\n')) {
            auto colon = line.find(':');
            if (colon != std::string::npos)
                fields.emplace_back(core::trimWhitespace(std::string_view(line).substr(0, colon)),
                    core::trimWhitespace(std::string_view(line).substr(colon + 1)));
        }
    }
    m_buffer.erase(0, end + skip);
    m_state = State::Body;
    // Fields are reported only after the state is already Body, so the part's data follows through
    // onData.
    onPart(fields);
    return true;
}

bool MixedReplaceParser::takeBody(const DataHandler& onData)
{
    // A body ends only at CRLF followed by the delimiter; the CRLF belongs to the delimiter, not
    // to the body.
    std::string marker = "\r\n" + m_delimiter;
    size_t pos = 0;
    bool undecided = false;
    // A delimiter is followed by "--", white space or the line end; anything else is body.
    while ((pos = m_buffer.find(marker, pos)) != std::string::npos) {
        size_t after = pos + marker.size();
        // A marker at the very end cannot be judged yet: bytes before it are released and the
        // marker is kept for the next feed.
        if (after >= m_buffer.size()) {
            undecided = true;
            break;
        }
        char c = m_buffer[after];
        if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            break;
        ++pos;
    }
    if (undecided) {
        if (pos > 0)
            onData(m_buffer.substr(0, pos));
        m_buffer.erase(0, pos);
        return false;
    }
    if (pos == std::string::npos) {
        // Keep what may be the start of a delimiter.
        size_t keep = std::min(m_buffer.size(), marker.size());
        if (m_buffer.size() > keep) {
            onData(m_buffer.substr(0, m_buffer.size() - keep));
            m_buffer.erase(0, m_buffer.size() - keep);
        }
        return false;
    }
    if (pos > 0)
        onData(m_buffer.substr(0, pos));
    // Drops the CRLF so the buffer starts with the delimiter for takeDelimiter.
    m_buffer.erase(0, pos + 2);
    m_state = State::Delimiter;
    return true;
}

size_t MixedReplaceParser::findDelimiterLine() const
{
    size_t pos = 0;
    while ((pos = m_buffer.find(m_delimiter, pos)) != std::string::npos) {
        // A match counts only at a line start; at position 0 the dropped preamble tells whether a
        // line ended there.
        if (pos == 0 ? m_dropAtLineEnd : m_buffer[pos - 1] == '\n')
            return pos;
        ++pos;
    }
    return std::string::npos;
}

// Keeps the delimiter's length plus one byte, enough for a delimiter split across chunks. For
// example, delimiter "--b" and 10 bytes drop 6 and keep 4, remembering whether the sixth byte was
// a newline.
void MixedReplaceParser::keepTail()
{
    if (m_buffer.size() <= m_delimiter.size() + 1)
        return;
    size_t drop = m_buffer.size() - m_delimiter.size() - 1;
    m_dropAtLineEnd = m_buffer[drop - 1] == '\n';
    m_buffer.erase(0, drop);
}

}
