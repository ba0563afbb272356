// The overlay drawing library: keeps per port the latest rules, object boxes and tracks it was
// given and draws them into the drawing context of each shown picture, in the pens set for their
// kinds (1 rules, 2 objects, 3 tracks). Coordinates are in a 8192 x 8192 space over the picture.
// Every call is also written as one line to the file TRACEL_LOG names, so tests see what the
// playback library asked and in which order; TRACEL_STARTUP_FAIL=1 makes the start-up fail.
//
// Data: kind 5 is JSON, {"rules":[{"points":[[x,y],...],"closed":true}],
// "objects":[{"rect":[left,top,right,bottom]}], "tracks":[{"points":[[x,y],...]}]};
// track data (DRAW_InputTrackData) is 232-byte track records, each valid one drawn as the box of its
// first point (left, top, right, bottom) and the track through the centres of all its points;
// extended track data (DRAW_InputTrackDataEx2) is 1732-byte object records, the rectangle of
// objects of kinds 2 and 5 drawn as a box.
//
// Lock: g_lock guards g_ports and every port's state; taken alone.
#include "VideoSurface/VideoSurface.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Turns overlay data into shapes per port and paints them over pictures. An input call parses its
// bytes into a local list without holding g_lock, then swaps that list in for the port's earlier
// shapes of the same source. DRAW_Draw walks the sources in enum order under the lock, drops
// expired shapes, scales the rest to the picture and plots them with the pen of their kind. A port
// has state only between DRAW_Open and DRAW_Close, and data for a port that is not open is dropped
// after logging.
#define TRACEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Opens, appends and closes for each line, so a test can read the log as soon as a call returns.
// The exported functions call this before they take g_lock, so its own mutex is not held together
// with that one.
void note(const char* format, ...)
{
    static std::mutex lock;
    const char* path = std::getenv("TRACEL_LOG");
    if (!path || !*path)
        return;
    std::lock_guard<std::mutex> g(lock);
    FILE* f = std::fopen(path, "a");
    if (!f)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

std::string text(const unsigned char* data, int length)
{
    // The input has a length and no terminator, so it is copied before it goes to a %s format.
    // Null or empty data logs as an empty string.
    return data && length > 0 ? std::string(reinterpret_cast<const char*>(data), size_t(length)) : std::string();
}

const int kSpace = 8192;

enum PenKind
{
    kRulePen = 1,
    kObjectPen = 2,
    kTrackPen = 3
};

// What a shape came with: each input replaces the shapes of its own source.
enum Source
{
    // These values index PortState::shapes and PortState::frame, and their order is the drawing
    // order: shapes of a later source cover those of an earlier one.
    kFromJson,
    kFromTrack,
    kFromTrackEx2,
    kSources
};

struct Point
{
    int x, y;
};

struct Shape
{
    // A PenKind, used unchecked as an index into PortState::pens and PortState::enabled, so it
    // must stay within 1 to 3.
    int pen;
    std::vector<Point> points; // a box is its closed outline
    bool closed;
};

struct Pen
{
    uint32_t colour; // 0x00BBGGRR
    int width;
    int style; // 0 solid, 1 dashes, 2 dots
};

struct PortState
{
    // Indexed by PenKind; slot 0 only fills the gap because the kinds start at 1. The colours must
    // match kDefaultColours, so that colour -1 in DRAW_SetPen brings back what a fresh port has.
    Pen pens[4] = {{0, 1, 0}, {0x0000FFFF, 1, 0}, {0x0000FF00, 1, 0}, {0x000000FF, 1, 0}};
    bool enabled[4] = {true, true, true, true};
    int lifeFrames = 0; // 0: shapes stay until replaced
    std::vector<Shape> shapes[kSources];
    int frame[kSources] = {0, 0, 0}; // the frame the source's shapes came with
};

std::mutex g_lock;
// Only DRAW_Open adds entries. The other calls use find rather than operator[], which would create
// a port that nobody opened.
std::map<int, PortState> g_ports;

const uint32_t kDefaultColours[4] = {0, 0x0000FFFF, 0x0000FF00, 0x000000FF};

Shape box(int pen, int left, int top, int right, int bottom)
{
    // The corners run round the outline and the shape is closed, so draw adds the fourth edge from
    // the last corner back to the first.
    return Shape{pen, {{left, top}, {right, top}, {right, bottom}, {left, bottom}}, true};
}

// ------------------------------------------------------------------------------------ JSON

struct Json
{
    // kNull is also the starting state, so the reader leaves the type alone for a null literal.
    enum Type
    {
        kNull,
        kNumber,
        kString,
        kBool,
        kArray,
        kObject
    } type = kNull;
    double number = 0;
    bool flag = false;
    std::string string;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* get(const char* name) const
    {
        // With duplicate names the first one wins. A value that is not an object has no members
        // and yields nullptr, so callers may ask any array item for a name without checking its
        // type.
        for (const auto& m : members)
            if (m.first == name)
                return &m.second;
        return nullptr;
    }
};

// A small reader for the data frames' JSON; false on anything malformed or nested too deep.
class JsonReader
{
public:
    // Keeps only the two pointers, so the buffer must outlive the reader. It needs no terminator,
    // since reads are checked against the end.
    JsonReader(const char* p, const char* end) : m_p(p), m_end(end) {}
    bool read(Json& out)
    {
        if (!value(out, 0))
            return false;
        // Only white space may follow the top value; a second value or stray text makes the whole
        // block fail.
        space();
        return m_p == m_end;
    }

private:
    void space()
    {
        while (m_p < m_end && std::isspace(static_cast<unsigned char>(*m_p)))
            ++m_p;
    }
    bool literal(const char* word)
    {
        // Matches a prefix only. In "truely" the word true is taken, and the leftover letters then
        // fail the caller's check for a comma, a closing bracket or the end.
        const size_t n = std::strlen(word);
        if (size_t(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0)
            return false;
        m_p += n;
        return true;
    }
    bool str(std::string& out)
    {
        if (m_p >= m_end || *m_p != '"')
            return false;
        for (++m_p; m_p < m_end; ++m_p) {
            if (*m_p == '"') {
                ++m_p;
                return true;
            }
            if (*m_p == '\\') {
                if (++m_p >= m_end)
                    return false;
                // Escapes are kept as their letter: names and numbers never need them.
            }
            out += *m_p;
        }
        return false;
    }
    bool value(Json& out, int depth)
    {
        // Bounds the recursion, and so the stack, on deeply nested data. The top value has depth
        // 0, so 17 levels are read and an 18th fails the block.
        if (depth > 16)
            return false;
        space();
        if (m_p >= m_end)
            return false;
        const char c = *m_p;
        if (c == '{') {
            out.type = Json::kObject;
            ++m_p;
            space();
            if (m_p < m_end && *m_p == '}')
                return ++m_p, true;
            for (;;) {
                space();
                std::pair<std::string, Json> m;
                if (!str(m.first))
                    return false;
                space();
                if (m_p >= m_end || *m_p++ != ':' || !value(m.second, depth + 1))
                    return false;
                out.members.push_back(std::move(m));
                space();
                // After a comma the loop needs another member, so a trailing comma as in {"a":1,}
                // fails when str finds no quote.
                if (m_p < m_end && *m_p == ',') {
                    ++m_p;
                    continue;
                }
                return m_p < m_end && *m_p++ == '}';
            }
        }
        if (c == '[') {
            out.type = Json::kArray;
            ++m_p;
            space();
            if (m_p < m_end && *m_p == ']')
                return ++m_p, true;
            for (;;) {
                Json item;
                if (!value(item, depth + 1))
                    return false;
                out.items.push_back(std::move(item));
                space();
                if (m_p < m_end && *m_p == ',') {
                    ++m_p;
                    continue;
                }
                return m_p < m_end && *m_p++ == ']';
            }
        }
        if (c == '"') {
            out.type = Json::kString;
            return str(out.string);
        }
        if (literal("true")) {
            out.type = Json::kBool;
            out.flag = true;
            return true;
        }
        if (literal("false")) {
            out.type = Json::kBool;
            return true;
        }
        if (literal("null"))
            return true;
        // strtod needs a terminated string, so at most 32 characters are copied. For "8192,4096]"
        // it stops at the comma and m_p moves on by 4. A number longer than the copy leaves digits
        // behind, and these fail the next delimiter check.
        const std::string number(m_p, size_t(std::min<ptrdiff_t>(m_end - m_p, 32)));
        char* stop = nullptr;
        out.number = std::strtod(number.c_str(), &stop);
        // Nothing was consumed, so the text is no value at all. This also catches stray
        // punctuation such as the ] in "[1,]".
        if (stop == number.c_str())
            return false;
        out.type = Json::kNumber;
        m_p += stop - number.c_str();
        return true;
    }

    const char* m_p;
    const char* m_end;
};

// A coordinate from the data, kept to a range whose lines stay short to walk.
int coordinate(double v) { return std::isfinite(v) ? int(std::max(-65536.0, std::min(65536.0, v))) : 0; }

bool points(const Json* list, std::vector<Point>& out)
{
    // One bad point rejects the whole list, but points read before it stay in `out`, so callers
    // must drop the shape on false. An empty list is false too, which keeps shapes without points
    // out of the port.
    if (!list || list->type != Json::kArray)
        return false;
    for (const Json& p : list->items) {
        if (p.type != Json::kArray || p.items.size() != 2 || p.items[0].type != Json::kNumber ||
            p.items[1].type != Json::kNumber)
            return false;
        out.push_back(Point{coordinate(p.items[0].number), coordinate(p.items[1].number)});
    }
    return !out.empty();
}

// The shapes of one JSON block; false (and nothing) when it is not one.
bool shapesFromJson(const unsigned char* data, int length, std::vector<Shape>& out)
{
    if (!data || length <= 0)
        return false;
    Json doc;
    const char* p = reinterpret_cast<const char*>(data);
    // The document is read in full before any shape is made, so a syntax error near the end yields
    // none. After that, only the entries with wrong content are skipped. An object without usable
    // entries still returns true, so {} clears the port's JSON shapes.
    if (!JsonReader(p, p + length).read(doc) || doc.type != Json::kObject)
        return false;
    if (const Json* rules = doc.get("rules"); rules && rules->type == Json::kArray)
        for (const Json& r : rules->items) {
            Shape s{kRulePen, {}, false};
            const Json* closed = r.get("closed");
            s.closed = closed && closed->type == Json::kBool && closed->flag;
            if (points(r.get("points"), s.points))
                out.push_back(std::move(s));
        }
    if (const Json* objects = doc.get("objects"); objects && objects->type == Json::kArray)
        for (const Json& o : objects->items) {
            const Json* r = o.get("rect");
            if (!r || r->type != Json::kArray || r->items.size() != 4)
                continue;
            int v[4];
            bool numbers = true;
            for (int i = 0; i < 4; ++i) {
                numbers = numbers && r->items[size_t(i)].type == Json::kNumber;
                // Safe to convert before the type is known to be right, because `number` is 0 in
                // any value that is not a number; `numbers` then decides whether the box is kept.
                v[i] = coordinate(r->items[size_t(i)].number);
            }
            if (numbers)
                out.push_back(box(kObjectPen, v[0], v[1], v[2], v[3]));
        }
    if (const Json* tracks = doc.get("tracks"); tracks && tracks->type == Json::kArray)
        for (const Json& t : tracks->items) {
            Shape s{kTrackPen, {}, false};
            if (points(t.get("points"), s.points))
                out.push_back(std::move(s));
        }
    return true;
}

// ------------------------------------------------------------------------------------ records

int16_t i16(const unsigned char* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift, because shifting a high byte by 24 as an int
// could overflow.
int32_t i32(const unsigned char* p) { return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); }

const int kTrackRecord = 232;
const int kObjectRecord = 1732;

void shapesFromTracks(const unsigned char* data, int length, std::vector<Shape>& out)
{
    // Only whole records are read: 500 bytes give two records, and the 36 bytes left over are
    // ignored. Null data ends the loop at once.
    for (int at = 0; data && at + kTrackRecord <= length; at += kTrackRecord) {
        const unsigned char* r = data + at;
        // The points fill offsets 12 to 91, ten of 8 bytes each, directly before this count.
        // Clamping it to 10 keeps a larger value, say 25, from reading the count and what follows
        // it as points.
        const int count = std::min(10, std::max(0, int(i32(r + 92))));
        if (i32(r + 8) != 1 || count == 0)
            continue;
        Shape track{kTrackPen, {}, false};
        for (int i = 0; i < count; ++i) {
            const unsigned char* p = r + 12 + 8 * i;
            const int left = i16(p), top = i16(p + 2), right = i16(p + 4), bottom = i16(p + 6);
            if (i == 0)
                out.push_back(box(kObjectPen, left, top, right, bottom));
            // A box of 100, 200, 300, 400 gives the centre 200, 300.
            track.points.push_back(Point{(left + right) / 2, (top + bottom) / 2});
        }
        // A single point has no path to show, so such a record gives only its box.
        if (track.points.size() > 1)
            out.push_back(std::move(track));
    }
}

void shapesFromObjects(const unsigned char* data, int length, std::vector<Shape>& out)
{
    for (int at = 0; data && at + kObjectRecord <= length; at += kObjectRecord) {
        const unsigned char* r = data + at;
        if (r[48] != 2 && r[48] != 5)
            continue;
        // These coordinates are read as unsigned, unlike those of the track records, where a box
        // may start left of or above the picture.
        out.push_back(box(kObjectPen, u16(r + 40), u16(r + 42), u16(r + 44), u16(r + 46)));
    }
}

void input(int port, Source source, std::vector<Shape> shapes, int frame)
{
    // The lock covers only the swap, so a slow parse does not hold up drawing on any port. An
    // empty list replaces the old shapes as well, which is how a source takes its shapes away.
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_ports.find(port);
    if (it == g_ports.end())
        return;
    it->second.shapes[source] = std::move(shapes);
    it->second.frame[source] = frame;
}

// ------------------------------------------------------------------------------------ drawing

void plot(const VideoSurface::DeviceContext& dc, int x, int y, const Pen& pen)
{
    // The square brush is centred for odd widths and reaches one pixel further right and down for
    // even ones: width 3 covers -1 to 1, width 4 covers -1 to 2.
    const int half = (pen.width - 1) / 2;
    for (int dy = -half; dy < pen.width - half; ++dy)
        for (int dx = -half; dx < pen.width - half; ++dx) {
            const int px = x + dx, py = y + dy;
            // Clipping is done here for each pixel, so the callers may pass positions far outside
            // the picture.
            if (px < 0 || py < 0 || px >= dc.width || py >= dc.height)
                continue;
            uint8_t* p = dc.bits + size_t(py) * size_t(dc.pitch) + size_t(px) * size_t(dc.bytesPerPixel);
            // Pixels are stored blue first: yellow, 0x0000FFFF, becomes the bytes 00 FF FF. With 4
            // bytes per pixel the fourth is left as it was.
            p[0] = uint8_t(pen.colour >> 16); // blue
            p[1] = uint8_t(pen.colour >> 8);
            p[2] = uint8_t(pen.colour);
        }
}

// One line in pixels; `step` counts along the whole shape so dashes run on over its corners.
void line(const VideoSurface::DeviceContext& dc, Point a, Point b, const Pen& pen, long& step)
{
    // Bresenham's line: err tracks the distance from the ideal line, and dy is kept negative so
    // that one sum serves both axes and all directions.
    const int dx = std::abs(b.x - a.x), dy = -std::abs(b.y - a.y);
    const int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    int err = dx + dy;
    // Each pass moves at least one axis towards b, so the end point returns long before this
    // limit, which only guarantees that the loop stops.
    for (int guard = 0; guard <= 2 * (dx - dy) + 2; ++guard, ++step) {
        // Dashes are 6 steps on and 4 off, dots one step in three.
        const bool on = pen.style == 1 ? step % 10 < 6 : pen.style == 2 ? step % 3 == 0 : true;
        if (on)
            plot(dc, a.x, a.y, pen);
        // Returns before `step` is advanced, so the next line of the shape starts on this same
        // corner with the same count and the pattern does not skip there.
        if (a.x == b.x && a.y == b.y)
            return;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            a.x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            a.y += sy;
        }
    }
}

Point toPixels(const VideoSurface::DeviceContext& dc, Point p)
{
    // Widened to 64 bits because the product can exceed an int. On a picture 1920 wide, x = 4096
    // gives 960; x = 8192 gives 1920, one past the last column, which plot clips.
    return Point{int(int64_t(p.x) * dc.width / kSpace), int(int64_t(p.y) * dc.height / kSpace)};
}

void draw(const VideoSurface::DeviceContext& dc, const Shape& s, const Pen& pen)
{
    long step = 0;
    // One point makes no line, so it is drawn as a single dot of the pen's width.
    if (s.points.size() == 1) {
        const Point p = toPixels(dc, s.points[0]);
        plot(dc, p.x, p.y, pen);
        return;
    }
    for (size_t i = 0; i + 1 < s.points.size(); ++i)
        line(dc, toPixels(dc, s.points[i]), toPixels(dc, s.points[i + 1]), pen, step);
    // With two points the closing line would only retrace the first one, so it needs at least
    // three.
    if (s.closed && s.points.size() > 2)
        line(dc, toPixels(dc, s.points.back()), toPixels(dc, s.points.front()), pen, step);
}

bool usable(const VideoSurface::DeviceContext* dc)
{
    // plot computes addresses from these fields without further checks, so every drawing context
    // must pass here first. The pitch may exceed the row's bytes but not fall below them.
    return dc && dc->bits && dc->width > 0 && dc->height > 0 && (dc->bytesPerPixel == 3 || dc->bytesPerPixel == 4) &&
           dc->pitch >= dc->width * dc->bytesPerPixel;
}

} // namespace

TRACEL_EXPORT int DRAW_Startup()
{
    const char* fail = std::getenv("TRACEL_STARTUP_FAIL");
    note("Startup");
    return fail && *fail == '1' ? -1 : 0;
}
TRACEL_EXPORT int DRAW_Cleanup()
{
    note("Cleanup");
    std::lock_guard<std::mutex> g(g_lock);
    g_ports.clear();
    return 0;
}
TRACEL_EXPORT int DRAW_Open(int port)
{
    note("Open %d", port);
    std::lock_guard<std::mutex> g(g_lock);
    // Opening a port that is already open starts it afresh: shapes, pens, enabled kinds and life
    // all return to their defaults.
    g_ports[port] = PortState();
    return 1;
}
TRACEL_EXPORT int DRAW_Close(int port)
{
    note("Close %d", port);
    std::lock_guard<std::mutex> g(g_lock);
    g_ports.erase(port);
    return 0;
}
TRACEL_EXPORT int DRAW_Reset(int port, int kind)
{
    note("Reset %d %d", port, kind);
    std::lock_guard<std::mutex> g(g_lock);
    // `kind` is only logged: the shapes of all sources go, while pens, enabled kinds and life stay
    // as set.
    if (auto it = g_ports.find(port); it != g_ports.end())
        for (auto& shapes : it->second.shapes)
            shapes.clear();
    return 0;
}
TRACEL_EXPORT int DRAW_InputJsonData(int port, const unsigned char* data, int length, int frameNumber)
{
    note("InputJsonData %d %s %d", port, text(data, length).c_str(), frameNumber);
    std::vector<Shape> shapes;
    // Malformed data leaves the earlier JSON shapes in place, so one bad block does not blank the
    // overlay.
    if (!shapesFromJson(data, length, shapes))
        return 0;
    input(port, kFromJson, std::move(shapes), frameNumber);
    return 1;
}
// Only logged; the port's shapes stay as they are. The alarm and move check inputs below do the
// same.
TRACEL_EXPORT int DRAW_InputRuleData(int port, int, const unsigned char*, int, int) { note("InputRuleData %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputTrackData(int port, int kind, const unsigned char* data, int length, int seq)
{
    note("InputTrackData %d %d %d %d", port, kind, length, seq);
    std::vector<Shape> shapes;
    shapesFromTracks(data, length, shapes);
    // Runs even when no record was valid, so such a call removes the track shapes given before.
    input(port, kFromTrack, std::move(shapes), seq);
    return 0;
}
TRACEL_EXPORT int DRAW_InputTrackDataEx2(int port, int kind, const unsigned char* data, int length, int seq)
{
    note("InputTrackDataEx2 %d %d %d %d", port, kind, length, seq);
    std::vector<Shape> shapes;
    shapesFromObjects(data, length, shapes);
    input(port, kFromTrackEx2, std::move(shapes), seq);
    return 0;
}
TRACEL_EXPORT int DRAW_InputAlarmData(int port, int, const unsigned char*, int, int) { note("InputAlarmData %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputAlarmDataEx(int port, int, const unsigned char*, int, int) { note("InputAlarmDataEx %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputMoveCheckData(int port, int, const unsigned char*, int, int) { note("InputMoveCheckData %d", port); return 0; }
TRACEL_EXPORT int DRAW_Draw(int port, void* deviceContext, uintptr_t window, int frameNumber)
{
    note("Draw %d %p %#lx %d", port, deviceContext, static_cast<unsigned long>(window), frameNumber);
    const auto* dc = static_cast<const VideoSurface::DeviceContext*>(deviceContext);
    if (!usable(dc))
        return 0;
    // Held until the last shape is drawn, because an input or close from another thread would
    // otherwise free the lists being walked.
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_ports.find(port);
    if (it == g_ports.end())
        return 0;
    PortState& s = it->second;
    int drawn = 0;
    for (int source = 0; source < kSources; ++source) {
        // Shapes older than their life are gone; data decoded ahead of the shown picture waits.
        if (s.lifeFrames > 0 && frameNumber - s.frame[source] > s.lifeFrames)
            s.shapes[source].clear();
        for (const Shape& shape : s.shapes[source])
            if (s.enabled[shape.pen]) {
                draw(*dc, shape, s.pens[shape.pen]);
                // Counts the shapes handed to draw, including any that lie wholly outside the
                // picture; shapes of a disabled kind are not counted.
                ++drawn;
            }
    }
    return drawn;
}
TRACEL_EXPORT int DRAW_SetEnable(int port, int kind, int enable)
{
    note("SetEnable %d %d %d", port, kind, enable);
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_ports.find(port);
    // `kind` indexes the arrays below, so anything outside 1 to 3 is refused, as in DRAW_SetPen.
    if (it == g_ports.end() || kind < kRulePen || kind > kTrackPen)
        return -1;
    it->second.enabled[kind] = enable != 0;
    return 0;
}
// colour -1: the kind's own (rules yellow, objects green, tracks red); width 0: one pixel.
TRACEL_EXPORT int DRAW_SetPen(int port, int kind, int colour, int width, int style)
{
    note("SetPen %d %d %d %d %d", port, kind, colour, width, style);
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_ports.find(port);
    if (it == g_ports.end() || kind < kRulePen || kind > kTrackPen)
        return -1;
    Pen& pen = it->second.pens[kind];
    // The mask drops the top byte, leaving the three colour bytes that plot writes.
    pen.colour = colour == -1 ? kDefaultColours[kind] : uint32_t(colour) & 0x00FFFFFF;
    // A brush of width n costs up to n * n pixels per step, so 40 becomes 16; the lower bound of 1
    // keeps the shape visible. An unknown style falls back to solid.
    pen.width = std::min(16, std::max(1, width));
    pen.style = style == 1 || style == 2 ? style : 0;
    return 0;
}
TRACEL_EXPORT int DRAW_Ioctl(int port, int, void*, int) { note("Ioctl %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputJpegData(int port, const unsigned char*, int, int) { note("InputJpegData %d", port); return 0; }
TRACEL_EXPORT int DRAW_Refresh(int port) { note("Refresh %d", port); return 0; }
TRACEL_EXPORT int DRAW_Idle(int port) { note("Idle %d", port); return 0; }
TRACEL_EXPORT int DRAW_Clean(int port, int kind)
{
    note("Clean %d %d", port, kind);
    std::lock_guard<std::mutex> g(g_lock);
    // Has the same effect as DRAW_Reset, again for all sources whatever `kind` says.
    if (auto it = g_ports.find(port); it != g_ports.end())
        for (auto& shapes : it->second.shapes)
            shapes.clear();
    return 0;
}
TRACEL_EXPORT int DRAW_SetTime(int port, int time) { note("SetTime %d %d", port, time); return 0; }
TRACEL_EXPORT int DRAW_SetLifeCount(int port, int kind, int count)
{
    note("SetLifeCount %d %d %d", port, kind, count);
    std::lock_guard<std::mutex> g(g_lock);
    // One life serves all sources of the port; `kind` is only logged. A negative count becomes 0,
    // which turns expiry off.
    if (auto it = g_ports.find(port); it != g_ports.end())
        it->second.lifeFrames = std::max(0, count);
    return 0;
}
