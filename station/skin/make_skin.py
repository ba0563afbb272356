#!/usr/bin/env python3
"""Draw the station's skin images from the *.txt lists beside this script.

Standard library only: shapes are rasterised with 4x4 supersampling and written as
RGBA PNG with zlib + struct. Line format: see README.md in this folder.
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # samples per pixel side


def parse_colour(text, where):
    t = text.strip()
    if not t.startswith('#') or len(t) not in (7, 9):
        raise ValueError('%s: bad colour %r' % (where, text))
    try:
        v = [int(t[i:i + 2], 16) for i in range(1, len(t), 2)]
    except ValueError:
        raise ValueError('%s: bad colour %r' % (where, text))
    if len(v) == 3:
        v.append(255)
    return tuple(v)


# --- geometry helpers (glyph space is 0..1 in both axes) -------------------------------

def seg_dist(px, py, x1, y1, x2, y2):
    dx, dy = x2 - x1, y2 - y1
    ll = dx * dx + dy * dy
    t = 0.0 if ll == 0 else max(0.0, min(1.0, ((px - x1) * dx + (py - y1) * dy) / ll))
    cx, cy = x1 + t * dx, y1 + t * dy
    return math.hypot(px - cx, py - cy)


def in_poly(px, py, pts):
    inside = False
    n = len(pts)
    j = n - 1
    for i in range(n):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > py) != (yj > py):
            x = (xj - xi) * (py - yi) / (yj - yi) + xi
            if px < x:
                inside = not inside
        j = i
    return inside


# A glyph is a list of (sign, kind, args); '+' paints, '-' erases what earlier items painted.
# Strokes use the glyph stroke width w (in glyph units).
def glyph_ops(name):
    G = {
        'arrow-up': [('+', 'poly', [(0.5, 0.15), (0.95, 0.8), (0.05, 0.8)])],
        'arrow-down': [('+', 'poly', [(0.05, 0.2), (0.95, 0.2), (0.5, 0.85)])],
        'arrow-left': [('+', 'poly', [(0.15, 0.5), (0.8, 0.05), (0.8, 0.95)])],
        'arrow-right': [('+', 'poly', [(0.2, 0.05), (0.85, 0.5), (0.2, 0.95)])],
        'chevron-up': [('+', 'path', [(0.1, 0.75), (0.5, 0.3), (0.9, 0.75)])],
        'chevron-down': [('+', 'path', [(0.1, 0.3), (0.5, 0.75), (0.9, 0.3)])],
        'chevron-left': [('+', 'path', [(0.7, 0.1), (0.25, 0.5), (0.7, 0.9)])],
        'chevron-right': [('+', 'path', [(0.3, 0.1), (0.75, 0.5), (0.3, 0.9)])],
        'tick': [('+', 'path', [(0.08, 0.55), (0.38, 0.85), (0.92, 0.18)])],
        'cross': [('+', 'path', [(0.1, 0.1), (0.9, 0.9)]), ('+', 'path', [(0.9, 0.1), (0.1, 0.9)])],
        'plus': [('+', 'path', [(0.5, 0.08), (0.5, 0.92)]), ('+', 'path', [(0.08, 0.5), (0.92, 0.5)])],
        'minus': [('+', 'path', [(0.08, 0.5), (0.92, 0.5)])],
        'dot': [('+', 'disc', (0.5, 0.5, 0.42))],
        'ring': [('+', 'ring', (0.5, 0.5, 0.42))],
        'square': [('+', 'rect', (0.1, 0.1, 0.9, 0.9))],
        'frame': [('+', 'path', [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9), (0.1, 0.1)])],
        # a framed landscape: hills under a sun
        'picture': [('+', 'path', [(0.06, 0.14), (0.94, 0.14), (0.94, 0.86), (0.06, 0.86), (0.06, 0.14)]),
                    ('+', 'poly', [(0.12, 0.8), (0.38, 0.42), (0.56, 0.66), (0.7, 0.5), (0.88, 0.8)]),
                    ('+', 'disc', (0.7, 0.32, 0.09))],
        'bars': [('+', 'path', [(0.1, y), (0.9, y)]) for y in (0.2, 0.5, 0.8)],
        'grip': [('+', 'path', [(x, 0.15), (x, 0.85)]) for x in (0.25, 0.5, 0.75)],
        'pencil': [('+', 'poly', [(0.72, 0.08), (0.92, 0.28), (0.35, 0.85), (0.15, 0.65)]),
                   ('+', 'poly', [(0.15, 0.65), (0.35, 0.85), (0.06, 0.94)])],
        'bin': [('+', 'path', [(0.1, 0.2), (0.9, 0.2)]), ('+', 'path', [(0.38, 0.2), (0.38, 0.08), (0.62, 0.08), (0.62, 0.2)]),
                ('+', 'path', [(0.2, 0.3), (0.27, 0.92), (0.73, 0.92), (0.8, 0.3)]),
                ('+', 'path', [(0.42, 0.4), (0.42, 0.8)]), ('+', 'path', [(0.58, 0.4), (0.58, 0.8)])],
        'clock': [('+', 'ring', (0.5, 0.5, 0.42)), ('+', 'path', [(0.5, 0.22), (0.5, 0.5), (0.7, 0.62)])],
        'calendar': [('+', 'path', [(0.08, 0.2), (0.92, 0.2), (0.92, 0.92), (0.08, 0.92), (0.08, 0.2)]),
                     ('+', 'rect', (0.08, 0.2, 0.92, 0.38)),
                     ('+', 'path', [(0.3, 0.06), (0.3, 0.22)]), ('+', 'path', [(0.7, 0.06), (0.7, 0.22)])] +
                    [('+', 'rect', (x, y, x + 0.12, y + 0.1)) for x in (0.2, 0.44, 0.68) for y in (0.5, 0.7)],
        'bell': [('+', 'poly', [(0.5, 0.1), (0.72, 0.25), (0.76, 0.62), (0.9, 0.76), (0.1, 0.76), (0.24, 0.62), (0.28, 0.25)]),
                 ('+', 'disc', (0.5, 0.85, 0.09))],
        'warning': [('+', 'poly', [(0.5, 0.05), (0.97, 0.92), (0.03, 0.92)]),
                    ('-', 'rect', (0.45, 0.32, 0.55, 0.66)), ('-', 'rect', (0.45, 0.73, 0.55, 0.83))],
        'info': [('+', 'disc', (0.5, 0.5, 0.46)), ('-', 'rect', (0.44, 0.42, 0.56, 0.78)), ('-', 'disc', (0.5, 0.28, 0.07))],
        'question': [('+', 'disc', (0.5, 0.5, 0.46)), ('-', 'arc', (0.5, 0.38, 0.15, 200, 450)),
                     ('-', 'rect', (0.44, 0.52, 0.56, 0.64)), ('-', 'disc', (0.5, 0.76, 0.07))],
        'lock': [('+', 'rect', (0.15, 0.45, 0.85, 0.92)), ('+', 'arc', (0.5, 0.42, 0.24, 180, 360)),
                 ('+', 'path', [(0.26, 0.42), (0.26, 0.5)]), ('+', 'path', [(0.74, 0.42), (0.74, 0.5)])],
        'user': [('+', 'disc', (0.5, 0.3, 0.2)), ('+', 'poly', [(0.1, 0.95), (0.18, 0.62), (0.5, 0.54), (0.82, 0.62), (0.9, 0.95)])],
        'camera': [('+', 'rect', (0.06, 0.3, 0.94, 0.86)), ('+', 'rect', (0.32, 0.18, 0.62, 0.3)),
                   ('-', 'disc', (0.5, 0.58, 0.2)), ('+', 'disc', (0.5, 0.58, 0.11))],
        'folder': [('+', 'poly', [(0.05, 0.2), (0.4, 0.2), (0.48, 0.3), (0.95, 0.3), (0.95, 0.85), (0.05, 0.85)])],
        'search': [('+', 'ring', (0.42, 0.42, 0.3)), ('+', 'path', [(0.64, 0.64), (0.92, 0.92)])],
        'gear': [('+', 'disc', (0.5, 0.5, 0.33))] +
                [('+', 'path', [(0.5 + 0.25 * math.cos(a), 0.5 + 0.25 * math.sin(a)),
                                (0.5 + 0.45 * math.cos(a), 0.5 + 0.45 * math.sin(a))])
                 for a in [i * math.pi / 4 for i in range(8)]] + [('-', 'disc', (0.5, 0.5, 0.13))],
        'power': [('+', 'arc', (0.5, 0.55, 0.36, -60, 240)), ('+', 'path', [(0.5, 0.06), (0.5, 0.5)])],
        'play': [('+', 'poly', [(0.2, 0.08), (0.9, 0.5), (0.2, 0.92)])],
        'pause': [('+', 'rect', (0.18, 0.1, 0.4, 0.9)), ('+', 'rect', (0.6, 0.1, 0.82, 0.9))],
        'stop': [('+', 'rect', (0.15, 0.15, 0.85, 0.85))],
        'upload': [('+', 'poly', [(0.5, 0.05), (0.85, 0.45), (0.15, 0.45)]), ('+', 'rect', (0.4, 0.4, 0.6, 0.75)),
                   ('+', 'rect', (0.1, 0.85, 0.9, 0.95))],
        'download': [('+', 'poly', [(0.15, 0.4), (0.85, 0.4), (0.5, 0.8)]), ('+', 'rect', (0.4, 0.05, 0.6, 0.45)),
                     ('+', 'rect', (0.1, 0.85, 0.9, 0.95))],
        'refresh': [('+', 'arc', (0.5, 0.5, 0.36, -30, 260)), ('+', 'poly', [(0.62, 0.02), (0.96, 0.3), (0.6, 0.4)])],
        # refresh mirrored left to right: the arrow turns the other way
        'refresh-back': [('+', 'arc', (0.5, 0.5, 0.36, -80, 210)), ('+', 'poly', [(0.38, 0.02), (0.04, 0.3), (0.4, 0.4)])],
    }
    if name not in G:
        raise KeyError(name)
    return G[name]


def glyph_hit(ops, u, v, w):
    hit = False
    for sign, kind, a in ops:
        if kind == 'poly':
            h = in_poly(u, v, a)
        elif kind == 'path':
            h = any(seg_dist(u, v, a[i][0], a[i][1], a[i + 1][0], a[i + 1][1]) <= w / 2
                    for i in range(len(a) - 1))
        elif kind == 'disc':
            h = math.hypot(u - a[0], v - a[1]) <= a[2]
        elif kind == 'ring':
            h = abs(math.hypot(u - a[0], v - a[1]) - a[2]) <= w / 2
        elif kind == 'rect':
            h = a[0] <= u <= a[2] and a[1] <= v <= a[3]
        elif kind == 'arc':
            cx, cy, r, a0, a1 = a
            d = math.hypot(u - cx, v - cy)
            ang = math.degrees(math.atan2(v - cy, u - cx))
            inside = False
            for k in (-360, 0, 360):
                if a0 <= ang + k <= a1:
                    inside = True
            h = inside and abs(d - r) <= w / 2
        else:
            h = False
        if h:
            hit = sign == '+'
    return hit


# --- image -----------------------------------------------------------------------------

def blend(dst, src, cov):
    """Source-over of colour src with coverage cov onto premultiplied-free RGBA dst."""
    sa = src[3] / 255.0 * cov
    if sa <= 0:
        return dst
    da = dst[3] / 255.0
    oa = sa + da * (1 - sa)
    if oa <= 0:
        return (0, 0, 0, 0)
    rgb = [(src[i] * sa + dst[i] * da * (1 - sa)) / oa for i in range(3)]
    return (rgb[0], rgb[1], rgb[2], oa * 255.0)


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(4))


def in_round_rect(x, y, w, h, r):
    if x < 0 or y < 0 or x > w or y > h:
        return False
    if r <= 0:
        return True
    cx = min(max(x, r), w - r)
    cy = min(max(y, r), h - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def render_frame(w, h, desc):
    shape = desc['shape']
    fill, fill2 = desc['fill'], desc['fill2']
    border, bw, radius = desc['border'], desc['bw'], desc['radius']
    horiz = desc['dir'] == 'h'
    ops = desc['glyph_ops']
    ink = desc['ink']
    inset = desc['inset']
    gs = float(desc['gsize']) if desc['gsize'] else max(1.0, min(w, h) - 2 * inset)
    # the square glyph box, centred on the image unless placed
    cx = desc['gx'] if desc['gx'] is not None else w / 2.0
    cy = desc['gy'] if desc['gy'] is not None else h / 2.0
    gx0 = cx - gs / 2.0
    gy0 = cy - gs / 2.0
    gw = desc['gw'] / gs if desc['gw'] else 0.13
    r = min(radius, min(w, h) / 2.0)
    n = SS * SS
    # Glyph samples are only taken near the glyph box.
    gxa, gxb = int(gx0 - 0.2 * gs) - 1, int(gx0 + 1.2 * gs) + 1
    gya, gyb = int(gy0 - 0.2 * gs) - 1, int(gy0 + 1.2 * gs) + 1
    eb = (bw if border is not None else 0) + 1  # edge band that needs samples
    ec = int(r) + eb + 1                        # corner band

    def shade(t):
        c = mix(fill, fill2, t)
        return bytes(int(round(max(0, min(255, v)))) for v in c)

    col_shades = [shade((x + 0.5) / w) for x in range(w)] if horiz else None
    rows = []
    for py in range(h):
        row_shade = None if horiz else shade((py + 0.5) / h)
        # span of pixels wholly inside the fill, away from edges and corners
        if shape == 'box' and eb <= py < h - eb:
            if py < ec or py >= h - ec:
                x0, x1 = ec, w - ec
            else:
                x0, x1 = eb, w - eb
        else:
            x0, x1 = 0, 0
        glyph_row = ops is not None and gya <= py <= gyb
        row = bytearray()
        for px in range(w):
            if x0 <= px < x1 and not (glyph_row and gxa <= px <= gxb):
                row += col_shades[px] if horiz else row_shade
                continue
            bg_in = bg_inner = glyph = 0
            for sy in range(SS):
                y = py + (sy + 0.5) / SS
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    if shape == 'box':
                        ins = in_round_rect(x, y, w, h, r)
                        inn = ins and in_round_rect(x - bw, y - bw, w - 2 * bw, h - 2 * bw, max(0, r - bw))
                    elif shape == 'circle':
                        d = ((x - w / 2.0) / (w / 2.0)) ** 2 + ((y - h / 2.0) / (h / 2.0)) ** 2
                        ins = d <= 1.0
                        iw, ih = w / 2.0 - bw, h / 2.0 - bw
                        inn = iw > 0 and ih > 0 and ((x - w / 2.0) / iw) ** 2 + ((y - h / 2.0) / ih) ** 2 <= 1.0
                    else:
                        ins = inn = False
                    if ins:
                        bg_in += 1
                        if inn:
                            bg_inner += 1
                    if glyph_row and gxa <= px <= gxb:
                        u, v = (x - gx0) / gs, (y - gy0) / gs
                        if glyph_hit(ops, u, v, gw):
                            glyph += 1
            t = ((px + 0.5) / w) if horiz else ((py + 0.5) / h)
            c = (0, 0, 0, 0)
            if border is None:
                c = blend(c, mix(fill, fill2, t), bg_in / n)
            else:
                c = blend(c, border, bg_in / n)
                c = blend(c, mix(fill, fill2, t), bg_inner / n) if bg_inner else c
            if glyph:
                c = blend(c, ink, glyph / n)
            row += bytes(int(round(max(0, min(255, v)))) for v in c)
        rows.append(row)
    return rows


def write_png(path, w, h, rows):
    raw = b''.join(b'\x00' + bytes(r) for r in rows)

    def chunk(tag, data):
        c = struct.pack('>I', len(data)) + tag + data
        return c + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(raw, 6))
    png += chunk(b'IEND', b'')
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(png)
    os.replace(tmp, path)


def parse_file(path):
    items = []
    with open(path, encoding='utf-8') as f:
        for no, raw in enumerate(f, 1):
            where = '%s:%d' % (os.path.basename(path), no)
            fields = []
            for tok in raw.split():
                if tok.startswith('#'):
                    break  # comment
                fields.append(tok)
            if not fields:
                continue
            if len(fields) < 4:
                raise ValueError('%s: need FILE WIDTH HEIGHT SHAPE' % where)
            name, ws, hs, shape = fields[:4]
            if '/' in name or '\\' in name or not name.lower().endswith('.png'):
                raise ValueError('%s: bad file name %r' % (where, name))
            try:
                w, h = int(ws), int(hs)
            except ValueError:
                raise ValueError('%s: bad size' % where)
            if not (1 <= w <= 2048 and 1 <= h <= 2048):
                raise ValueError('%s: size out of range' % where)
            if shape not in ('box', 'circle', 'none'):
                raise ValueError('%s: unknown shape %r' % (where, shape))
            kv = {}
            for f_ in fields[4:]:
                if '=' not in f_:
                    raise ValueError('%s: expected key=value, got %r' % (where, f_))
                k, v = f_.split('=', 1)
                kv[k] = v
            items.append((where, name, w, h, shape, kv))
    return items


def build_spec(where, w, h, shape, kv, frame):
    def col(key, default):
        return parse_colour(kv[key], where) if key in kv else default

    def num(key, default):
        if key not in kv:
            return default
        try:
            return int(kv[key])
        except ValueError:
            raise ValueError('%s: %s must be a whole number' % (where, key))

    known = {'fill', 'fill2', 'dir', 'border', 'bw', 'radius', 'glyph', 'ink', 'inset', 'gw', 'frames', 'gx', 'gy', 'gsize'}
    for k in kv:
        base, at, n = k.partition('@')
        if k not in known and not (at and base in ('fill', 'ink') and n.isdigit()):
            raise ValueError('%s: unknown key %r' % (where, k))
    fill = col('fill', (0x3A, 0x46, 0x56, 255))
    fill2 = col('fill2', fill)
    ink = col('ink', (255, 255, 255, 255))
    if frame > 1:
        if 'fill@%d' % frame in kv:
            fill = col('fill@%d' % frame, fill)
            fill2 = fill
        ink = col('ink@%d' % frame, ink)
    ops = None
    if 'glyph' in kv and kv['glyph'] != 'none':
        try:
            ops = glyph_ops(kv['glyph'])
        except KeyError:
            raise ValueError('%s: unknown glyph %r' % (where, kv['glyph']))
    return {
        'shape': shape, 'fill': fill, 'fill2': fill2,
        'dir': kv.get('dir', 'v'),
        'border': col('border', None), 'bw': num('bw', 1), 'radius': num('radius', 0),
        'glyph_ops': ops, 'ink': ink, 'inset': num('inset', min(w, h) // 4), 'gw': num('gw', 0),
        'gsize': num('gsize', 0), 'gx': num('gx', None), 'gy': num('gy', None),
    }


def main(argv):
    if len(argv) < 2:
        sys.stderr.write('usage: make_skin.py OUTDIR [LIST.txt ...]\n')
        return 2
    out = argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    lists = argv[2:] or sorted(os.path.join(here, f) for f in os.listdir(here) if f.endswith('.txt'))
    os.makedirs(out, exist_ok=True)
    seen = {}
    count = 0
    try:
        for lst in lists:
            for where, name, w, h, shape, kv in parse_file(lst):
                if name in seen:
                    raise ValueError('%s: %s already listed at %s' % (where, name, seen[name]))
                seen[name] = where
                frames = int(kv.get('frames', '1'))
                if not 1 <= frames <= 16:
                    raise ValueError('%s: frames out of range' % where)
                rows = [bytearray() for _ in range(h)]
                for fr in range(1, frames + 1):
                    part = render_frame(w, h, build_spec(where, w, h, shape, kv, fr))
                    for i in range(h):
                        rows[i] += part[i]
                write_png(os.path.join(out, name), w * frames, h, rows)
                count += 1
    except (ValueError, OSError) as e:
        sys.stderr.write('make_skin: %s\n' % e)
        return 1
    print('make_skin: %d images in %s' % (count, out))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
