// Game-like benchmark corpus: the kinds of resources a game package holds, generated deterministically.
//
// Six kinds, each filled up to its own byte budget:
//  * dxt1 and dxt5: block-compressed textures with their whole mip chain
//    behind a 128-byte DDS header, 256x256 to 1024x1024. The pictures are
//    made here (fractal noise through colour ramps, bricks and tiles, soft
//    shapes on gradients, grain and stripes bent by noise; dxt5 adds an alpha
//    mask: cut-outs, soft gradients, holes) and encoded by the small block
//    encoder below: per 4x4 block, endpoints at the extremes of the
//    principal axis of the block's colours, 2-bit indices to the nearest of
//    the four palette colours; dxt5's alpha blocks take the block's lowest and
//    highest alpha as endpoints with 3-bit indices. Each mip level is a 2x2
//    box filter of the one above.
//  * mesh: parametric surfaces (displaced grids, tori, spheres, noisy blobs,
//    cylinders) as one resource each: a 40-byte header, an interleaved
//    vertex buffer of floats (position, normal, UV: 32 bytes a vertex, at
//    most 65,536 vertices) and a 16-bit triangle index buffer, walked in 8x8
//    tiles of quads as a cache-ordering pass leaves it.
//  * tuning: XML documents of invented classes; documents of one class share
//    their fields and nesting, with varied values (numbers, flags, words,
//    hex ids, lists of records, variants).
//  * strings: string tables, a small header then (id, length, UTF-16LE
//    text) entries with 32- or 64-bit ids; labels, sentences and paragraphs
//    of words from a generated word list, drawn with a Zipf-like skew, in
//    plain Latin letters, accented Latin, Cyrillic or CJK ideographs.
//  * thumbnail: small PNG and JPEG files of this machine (1 to 64 KiB,
//    under /usr/share), whole, as a package keeps thumbnails: already
//    compressed.
// Randomness is corpus.h's splitmix64 with a fixed seed per kind, drawn one
// statement at a time (the order in which the operands of + are evaluated
// is the compiler's choice); sine, cosine and noise are computed here from
// IEEE arithmetic alone. So g++ with libstdc++ and clang with libc++ make
// the same bytes (the thumbnails depend on the machine's files). Nothing here
// comes from an existing game or tool.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "corpus.h"

namespace bench {

namespace game_detail {

using corpus_detail::Rng;

inline void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put_float(std::vector<std::uint8_t>& v, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put32(v, bits);
}

// [0, 1) with 24 bits.
inline float unit(Rng& rng) { return static_cast<float>(rng.next() >> 40) * (1.0f / 16777216.0f); }
inline std::uint32_t below(Rng& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng.next() % n); }

inline constexpr double PI = 3.14159265358979323846;

// Sine from a Taylor series on [-pi, pi] (error below 1e-7), so that no
// libm decides the bytes.
inline double sine(double x) {
    x -= 2 * PI * std::nearbyint(x / (2 * PI));
    const double x2 = x * x;
    double term = x, sum = x;
    for (int n = 1; n <= 10; ++n) {
        term *= -x2 / static_cast<double>((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}
inline double cosine(double x) { return sine(x + PI / 2); }

inline float clamp01(float x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

// Value noise: a hashed lattice value per integer point, smoothly interpolated.
inline float lattice(std::int32_t x, std::int32_t y, std::uint64_t seed) {
    std::uint64_t z = seed ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) * 0x9E3779B97F4A7C15ull) ^
                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) * 0xC2B2AE3D27D4EB4Full);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

inline float value_noise(float x, float y, std::uint64_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int32_t>(fx), iy = static_cast<std::int32_t>(fy);
    float tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Fractal sum of `octaves` octaves, in [0, 1).
inline float fbm(float x, float y, int octaves, std::uint64_t seed) {
    float sum = 0, amp = 0.5f, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value_noise(x, y, seed + static_cast<std::uint64_t>(o) * 7919);
        norm += amp;
        x *= 2.03f;
        y *= 2.03f;
        amp *= 0.5f;
    }
    return sum / norm;
}

// ---- Pictures ----

struct Rgb {
    float r, g, b;
};

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
};

inline Rgb random_colour(Rng& rng) { return {unit(rng), unit(rng), unit(rng)}; }
inline Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// A colour ramp of four stops.
struct Ramp {
    std::array<Rgb, 4> stops;
    Rgb at(float t) const {
        t = clamp01(t) * 3;
        const int i = std::min(2, static_cast<int>(t));
        return mix(stops[static_cast<std::size_t>(i)], stops[static_cast<std::size_t>(i) + 1],
                   t - static_cast<float>(i));
    }
};

inline Ramp random_ramp(Rng& rng) {
    Ramp r;
    Rgb base = random_colour(rng);
    for (auto& s : r.stops) {
        s = mix(base, random_colour(rng), 0.45f);
        base = s;
    }
    return r;
}

inline std::uint8_t to_byte(float x) { return static_cast<std::uint8_t>(clamp01(x) * 255.0f + 0.5f); }

// One of four families of pictures; with_alpha adds a mask, else alpha is 255.
inline Image make_picture(std::uint32_t width, std::uint32_t height, bool with_alpha, Rng& rng) {
    Image img;
    img.width = width;
    img.height = height;
    img.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    const std::uint32_t family = below(rng, 4);
    const std::uint64_t seed = rng.next();
    const Ramp ramp = random_ramp(rng);
    const float scale = 3.0f + unit(rng) * 13.0f;  // noise features across the picture
    const int octaves = 5 + static_cast<int>(below(rng, 3));
    const float grain = 0.02f + unit(rng) * 0.08f;  // per-pixel noise, as in photographed materials

    // Shapes: soft discs and boxes over a gradient.
    struct Shape {
        float x, y, rx, ry;
        bool disc;
        Rgb colour;
    };
    std::vector<Shape> shapes;
    if (family == 2) {
        for (std::uint32_t n = 4 + below(rng, 12); n > 0; --n)
            shapes.push_back({unit(rng), unit(rng), 0.03f + unit(rng) * 0.2f, 0.03f + unit(rng) * 0.2f,
                              (rng.next() & 1) != 0, random_colour(rng)});
    }
    const float bricks_x = static_cast<float>(4 + below(rng, 12)), bricks_y = static_cast<float>(4 + below(rng, 24));
    const Rgb mortar = random_colour(rng);
    const float stripes = 8.0f + unit(rng) * 40.0f;
    const std::uint32_t alpha_family = below(rng, 3);

    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(width);
            const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(height);
            const float n = fbm(u * scale, v * scale, octaves, seed);
            Rgb c{};
            switch (family) {
                case 0: {  // photo-like: smooth fields through a ramp, shaded by a second field
                    const float shade = 0.75f + 0.5f * (fbm(u * scale * 0.5f, v * scale * 0.5f, 3, seed + 1) - 0.5f);
                    const Rgb r = ramp.at(n * 1.6f - 0.3f);
                    c = {r.r * shade, r.g * shade, r.b * shade};
                    break;
                }
                case 1: {  // bricks or tiles, each with its own tint, mortar between
                    const float by = v * bricks_y;
                    const auto row = static_cast<std::int32_t>(std::floor(by));
                    const float bx = u * bricks_x + ((row & 1) != 0 ? 0.5f : 0.0f);
                    const auto col = static_cast<std::int32_t>(std::floor(bx));
                    const float fx = bx - std::floor(bx), fy = by - static_cast<float>(row);
                    const bool joint = fx < 0.04f || fx > 0.96f || fy < 0.06f || fy > 0.94f;
                    const Rgb tint = ramp.at(lattice(col, row, seed + 2));
                    c = joint ? mix(mortar, tint, 0.2f) : mix(tint, ramp.at(n), 0.3f);
                    break;
                }
                case 2: {  // shapes on a gradient
                    c = mix(ramp.stops[0], ramp.stops[3], v * 0.7f + u * 0.3f);
                    for (const auto& s : shapes) {
                        const float dx = (u - s.x) / s.rx, dy = (v - s.y) / s.ry;
                        const float d = s.disc ? std::sqrt(dx * dx + dy * dy) : std::max(std::fabs(dx), std::fabs(dy));
                        c = mix(c, s.colour, clamp01((1.0f - d) * 8.0f));
                    }
                    const float shade = (n - 0.5f) * 0.1f;
                    c = {c.r + shade, c.g + shade, c.b + shade};
                    break;
                }
                default: {  // wood grain or fabric: stripes bent by noise
                    const float w = static_cast<float>(sine((u * stripes + n * 6.0f) * PI));
                    c = ramp.at(0.5f + 0.35f * w + (n - 0.5f) * 0.3f);
                    break;
                }
            }
            const float g =
                (lattice(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), seed + 5) - 0.5f) * grain;
            c = {c.r + g, c.g + g, c.b + g};
            float a = 1.0f;
            if (with_alpha) {
                switch (alpha_family) {
                    case 0:  // cut-out leaves
                        a = clamp01((fbm(u * 4, v * 4, 4, seed + 3) - 0.45f) * 12.0f);
                        break;
                    case 1:  // a soft disc
                        a = clamp01(1.2f - std::sqrt((u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f)) * 2.2f);
                        break;
                    default:  // holes in a partly transparent surface
                        a = fbm(u * 8, v * 8, 3, seed + 4) < 0.3f ? 0.0f : 0.6f + 0.4f * n;
                        break;
                }
            }
            std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = to_byte(c.r);
            p[1] = to_byte(c.g);
            p[2] = to_byte(c.b);
            p[3] = to_byte(a);
        }
    }
    return img;
}

// The next mip level: 2x2 box filter (a dimension of 1 stays 1).
inline Image half_size(const Image& src) {
    Image dst;
    dst.width = std::max(1u, src.width / 2);
    dst.height = std::max(1u, src.height / 2);
    dst.rgba.resize(static_cast<std::size_t>(dst.width) * dst.height * 4);
    for (std::uint32_t y = 0; y < dst.height; ++y) {
        for (std::uint32_t x = 0; x < dst.width; ++x) {
            const std::uint32_t x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
            const std::uint32_t y0 = std::min(2 * y, src.height - 1), y1 = std::min(2 * y + 1, src.height - 1);
            for (int ch = 0; ch < 4; ++ch) {
                const auto at = [&](std::uint32_t xx, std::uint32_t yy) {
                    return static_cast<unsigned>(
                        src.rgba[(static_cast<std::size_t>(yy) * src.width + xx) * 4 + static_cast<std::size_t>(ch)]);
                };
                dst.rgba[(static_cast<std::size_t>(y) * dst.width + x) * 4 + static_cast<std::size_t>(ch)] =
                    static_cast<std::uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
            }
        }
    }
    return dst;
}

// ---- Block encoder ----

inline std::uint16_t to_565(const std::uint8_t* p) {
    const auto q = [](std::uint8_t c, unsigned bits) {
        return (static_cast<unsigned>(c) * ((1u << bits) - 1) + 127) / 255;
    };
    return static_cast<std::uint16_t>((q(p[0], 5) << 11) | (q(p[1], 6) << 5) | q(p[2], 5));
}

inline std::array<int, 3> from_565(std::uint16_t c) {
    const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

// Colour block: endpoints are the block's two pixels furthest apart along
// the principal axis of its colours; 4-colour mode (first endpoint greater).
inline void encode_colour_block(const std::array<const std::uint8_t*, 16>& px, std::vector<std::uint8_t>& out) {
    float mean[3] = {0, 0, 0};
    for (const auto* p : px)
        for (int c = 0; c < 3; ++c) mean[c] += static_cast<float>(p[c]) / 16.0f;
    float cov[6] = {0, 0, 0, 0, 0, 0};  // rr rg rb gg gb bb
    for (const auto* p : px) {
        const float r = static_cast<float>(p[0]) - mean[0], g = static_cast<float>(p[1]) - mean[1],
                    b = static_cast<float>(p[2]) - mean[2];
        cov[0] += r * r, cov[1] += r * g, cov[2] += r * b, cov[3] += g * g, cov[4] += g * b, cov[5] += b * b;
    }
    float axis[3] = {1, 1, 1};
    for (int it = 0; it < 4; ++it) {
        const float x = cov[0] * axis[0] + cov[1] * axis[1] + cov[2] * axis[2];
        const float y = cov[1] * axis[0] + cov[3] * axis[1] + cov[4] * axis[2];
        const float z = cov[2] * axis[0] + cov[4] * axis[1] + cov[5] * axis[2];
        const float m = std::max(std::fabs(x), std::max(std::fabs(y), std::fabs(z)));
        if (m < 1e-6f) break;
        axis[0] = x / m, axis[1] = y / m, axis[2] = z / m;
    }
    std::size_t lo = 0, hi = 0;
    float lo_t = 0, hi_t = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const float t = static_cast<float>(px[i][0]) * axis[0] + static_cast<float>(px[i][1]) * axis[1] +
                        static_cast<float>(px[i][2]) * axis[2];
        if (i == 0 || t < lo_t) lo = i, lo_t = t;
        if (i == 0 || t > hi_t) hi = i, hi_t = t;
    }
    std::uint16_t c0 = to_565(px[hi]), c1 = to_565(px[lo]);
    if (c0 < c1) std::swap(c0, c1);
    std::uint32_t indices = 0;
    if (c0 != c1) {
        const auto e0 = from_565(c0), e1 = from_565(c1);
        std::array<std::array<int, 3>, 4> palette{};
        for (int c = 0; c < 3; ++c) {
            const auto k = static_cast<std::size_t>(c);
            palette[0][k] = e0[k];
            palette[1][k] = e1[k];
            palette[2][k] = (2 * e0[k] + e1[k]) / 3;
            palette[3][k] = (e0[k] + 2 * e1[k]) / 3;
        }
        for (std::size_t i = 0; i < 16; ++i) {
            int best = 0, best_d = 1 << 30;
            for (int j = 0; j < 4; ++j) {
                int d = 0;
                for (int c = 0; c < 3; ++c) {
                    const int e = px[i][c] - palette[static_cast<std::size_t>(j)][static_cast<std::size_t>(c)];
                    d += e * e;
                }
                if (d < best_d) best = j, best_d = d;
            }
            indices |= static_cast<std::uint32_t>(best) << (2 * i);
        }
    }
    put16(out, c0);
    put16(out, c1);
    put32(out, indices);
}

// Alpha block: highest and lowest alpha as endpoints, six values between, 3-bit indices.
inline void encode_alpha_block(const std::array<const std::uint8_t*, 16>& px, std::vector<std::uint8_t>& out) {
    int a0 = 0, a1 = 255;
    for (const auto* p : px) a0 = std::max(a0, static_cast<int>(p[3])), a1 = std::min(a1, static_cast<int>(p[3]));
    std::uint64_t indices = 0;
    if (a0 != a1) {
        std::array<int, 8> palette{a0, a1, 0, 0, 0, 0, 0, 0};
        for (int j = 1; j <= 6; ++j) palette[static_cast<std::size_t>(j) + 1] = ((7 - j) * a0 + j * a1) / 7;
        for (std::size_t i = 0; i < 16; ++i) {
            int best = 0, best_d = 1 << 30;
            for (int j = 0; j < 8; ++j) {
                const int d = std::abs(static_cast<int>(px[i][3]) - palette[static_cast<std::size_t>(j)]);
                if (d < best_d) best = j, best_d = d;
            }
            indices |= static_cast<std::uint64_t>(best) << (3 * i);
        }
    }
    out.push_back(static_cast<std::uint8_t>(a0));
    out.push_back(static_cast<std::uint8_t>(a1));
    for (int i = 0; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(indices >> (8 * i)));
}

// One mip level's blocks, row by row; edge blocks repeat the last row and column.
inline void encode_level(const Image& img, bool dxt5, std::vector<std::uint8_t>& out) {
    for (std::uint32_t by = 0; by < img.height; by += 4) {
        for (std::uint32_t bx = 0; bx < img.width; bx += 4) {
            std::array<const std::uint8_t*, 16> px{};
            for (std::uint32_t i = 0; i < 16; ++i) {
                const std::uint32_t x = std::min(bx + i % 4, img.width - 1), y = std::min(by + i / 4, img.height - 1);
                px[i] = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
            }
            if (dxt5) encode_alpha_block(px, out);
            encode_colour_block(px, out);
        }
    }
}

inline std::size_t level_bytes(std::uint32_t w, std::uint32_t h, bool dxt5) {
    return static_cast<std::size_t>((w + 3) / 4) * ((h + 3) / 4) * (dxt5 ? 16 : 8);
}

// A DDS file: 128-byte header, then every mip level down to 1x1.
inline std::vector<std::uint8_t> make_texture(bool dxt5, Rng& rng) {
    static constexpr std::uint32_t sizes[] = {256, 256, 512, 512, 512, 1024};
    const std::uint32_t width = sizes[below(rng, 6)];
    const std::uint32_t height = (rng.next() % 4 == 0) ? width / 2 : width;
    Image level = make_picture(width, height, dxt5, rng);
    std::uint32_t mips = 1;
    for (std::uint32_t m = std::max(width, height); m > 1; m /= 2) ++mips;

    std::vector<std::uint8_t> out;
    out.reserve(128 + level_bytes(width, height, dxt5) * 4 / 3 + 64);
    out.insert(out.end(), {'D', 'D', 'S', ' '});
    put32(out, 124);
    put32(out, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000);  // caps, height, width, format, mip count, linear size
    put32(out, height);
    put32(out, width);
    put32(out, static_cast<std::uint32_t>(level_bytes(width, height, dxt5)));
    put32(out, 0);  // depth
    put32(out, mips);
    for (int i = 0; i < 11; ++i) put32(out, 0);
    put32(out, 32);   // pixel format size
    put32(out, 0x4);  // four-character code
    out.insert(out.end(), {'D', 'X', 'T', static_cast<std::uint8_t>(dxt5 ? '5' : '1')});
    for (int i = 0; i < 5; ++i) put32(out, 0);
    put32(out, 0x1000 | 0x8 | 0x400000);  // texture, complex, mipmap
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (std::uint32_t m = 0; m < mips; ++m) {
        encode_level(level, dxt5, out);
        if (m + 1 < mips) level = half_size(level);
    }
    return out;
}

// ---- Meshes ----

struct Vec3 {
    double x, y, z;
};
inline Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline Vec3 normalised(Vec3 a) {
    const double n = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return n > 1e-12 ? Vec3{a.x / n, a.y / n, a.z / n} : Vec3{0, 1, 0};
}

// A surface point at (u, v) in [0, 1]^2.
struct Surface {
    std::uint32_t family;
    double size, ratio, bumps, height;
    std::uint64_t seed;

    Vec3 at(double u, double v) const {
        const double d =
            height *
            (static_cast<double>(fbm(static_cast<float>(u * bumps), static_cast<float>(v * bumps), 4, seed)) - 0.5);
        switch (family) {
            case 0:  // terrain: displaced grid
                return {(u - 0.5) * size, d * size, (v - 0.5) * size};
            case 1: {  // torus
                const double a = 2 * PI * u, b = 2 * PI * v, r = size * ratio * (1 + d);
                return {(size + r * cosine(b)) * cosine(a), r * sine(b), (size + r * cosine(b)) * sine(a)};
            }
            case 2: {  // cylinder with a wavy profile
                const double a = 2 * PI * u, r = size * ratio * (1 + 0.3 * sine(v * 6) * ratio + d);
                return {r * cosine(a), (v - 0.5) * size * 2, r * sine(a)};
            }
            default: {  // sphere, or a noisy blob
                const double a = 2 * PI * u, b = PI * v, r = size * (1 + (family == 3 ? 0 : d));
                return {r * sine(b) * cosine(a), r * cosine(b), r * sine(b) * sine(a)};
            }
        }
    }
};

inline std::vector<std::uint8_t> make_mesh(Rng& rng) {
    Surface s{below(rng, 5),          0.2 + unit(rng) * 5.0, 0.15 + unit(rng) * 0.35,
              2.0 + unit(rng) * 10.0, unit(rng) * 0.4,       rng.next()};
    static constexpr std::uint32_t steps[] = {8, 12, 16, 24, 32, 48, 64, 96, 128, 160, 255};
    // Mostly small meshes, some up to 65,536 vertices.
    const float a = unit(rng), b = unit(rng);
    const std::uint32_t cols = steps[static_cast<std::size_t>(a * a * 11)];
    const std::uint32_t rows = steps[static_cast<std::size_t>(b * b * 11)];
    const std::uint32_t vertex_count = (cols + 1) * (rows + 1);
    const std::uint32_t index_count = cols * rows * 6;

    std::vector<std::uint8_t> out;
    out.reserve(40 + vertex_count * 32 + index_count * 2);
    out.insert(out.end(), {'M', 'E', 'S', 'H'});
    put32(out, 1);   // version
    put32(out, 32);  // vertex stride
    put32(out, vertex_count);
    put32(out, index_count);
    const std::size_t bounds_at = out.size();
    for (int i = 0; i < 5; ++i) put32(out, 0);  // bounding sphere and padding, filled below
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    const double e = 1e-4;
    for (std::uint32_t r = 0; r <= rows; ++r) {
        for (std::uint32_t c = 0; c <= cols; ++c) {
            const double u = static_cast<double>(c) / cols, v = static_cast<double>(r) / rows;
            const Vec3 p = s.at(u, v);
            const Vec3 n = normalised(cross(sub(s.at(u, std::min(1.0, v + e)), s.at(u, std::max(0.0, v - e))),
                                            sub(s.at(std::min(1.0, u + e), v), s.at(std::max(0.0, u - e), v))));
            const double pv[3] = {p.x, p.y, p.z};
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], pv[k]), hi[k] = std::max(hi[k], pv[k]);
            put_float(out, static_cast<float>(p.x));
            put_float(out, static_cast<float>(p.y));
            put_float(out, static_cast<float>(p.z));
            put_float(out, static_cast<float>(n.x));
            put_float(out, static_cast<float>(n.y));
            put_float(out, static_cast<float>(n.z));
            put_float(out, static_cast<float>(u));
            put_float(out, static_cast<float>(1 - v));
        }
    }
    std::vector<std::uint8_t> bounds;
    const double centre[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    for (double c : centre) put_float(bounds, static_cast<float>(c));
    put_float(bounds,
              static_cast<float>(std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                           (hi[2] - lo[2]) * (hi[2] - lo[2])) /
                                 2));
    std::copy(bounds.begin(), bounds.end(), out.begin() + static_cast<std::ptrdiff_t>(bounds_at));

    // Quads in 8x8 tiles, two triangles each.
    const std::uint32_t stride = cols + 1;
    for (std::uint32_t tr = 0; tr < rows; tr += 8) {
        for (std::uint32_t tc = 0; tc < cols; tc += 8) {
            for (std::uint32_t r = tr; r < std::min(rows, tr + 8); ++r) {
                for (std::uint32_t c = tc; c < std::min(cols, tc + 8); ++c) {
                    const std::uint32_t i0 = r * stride + c, i1 = i0 + 1, i2 = i0 + stride, i3 = i2 + 1;
                    for (std::uint32_t i : {i0, i2, i1, i1, i2, i3}) put16(out, i);
                }
            }
        }
    }
    return out;
}

// ---- Words ----

// 3,000 pseudo-words of one to four syllables, most frequent first.
inline const std::vector<std::string>& words() {
    static const std::vector<std::string> list = [] {
        static constexpr const char* onsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l",  "m",  "n",
                                                 "p",  "r",  "s",  "t",  "v",  "w",  "br", "ch", "cl", "dr", "fl",
                                                 "gr", "pl", "pr", "sh", "sl", "st", "th", "tr", "",   ""};
        static constexpr const char* vowels[] = {"a", "e", "i", "o", "u", "a", "e", "o", "ea", "ai", "ou", "y"};
        static constexpr const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "ck", "m"};
        Rng rng(0x5EED'0001);
        std::vector<std::string> w;
        for (int i = 0; i < 3000; ++i) {
            std::string s;
            const std::uint32_t syllables = i < 100 ? 1 + below(rng, 2) : 1 + below(rng, 4);
            for (std::uint32_t k = 0; k < syllables; ++k) {
                s += onsets[below(rng, 32)];
                s += vowels[below(rng, 12)];
                s += codas[below(rng, 13)];
            }
            w.push_back(s);
        }
        return w;
    }();
    return list;
}

// A word with a Zipf-like skew: low ranks much more often.
inline const std::string& any_word(Rng& rng) {
    const float u = unit(rng);
    return words()[static_cast<std::size_t>(u * u * u * 2999.0f)];
}

inline std::string hex(std::uint64_t x, int digits) {
    static constexpr char d[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int i = digits - 1; i >= 0; --i) s.push_back(d[(x >> (4 * i)) & 15]);
    return s;
}

// ---- Tuning documents ----

enum class FieldType { flag, integer, real, word, id32, id64, list, variant };

struct Field {
    std::string name;
    FieldType type;
    std::vector<Field> record;  // a list's record fields or a variant's
};

inline std::string field_name(Rng& rng) {
    std::string s = any_word(rng);
    for (std::uint32_t n = below(rng, 3); n > 0; --n) s += "_" + any_word(rng);
    return s;
}

inline std::vector<Field> make_fields(Rng& rng, int depth, std::uint32_t count) {
    std::vector<Field> fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Lists and variants (the last two types) only two levels deep.
        const std::uint32_t t = below(rng, depth < 2 ? 8 : 6);
        Field f{field_name(rng), static_cast<FieldType>(t), {}};
        if (f.type == FieldType::list || f.type == FieldType::variant)
            f.record = make_fields(rng, depth + 1, 2 + below(rng, 5));
        fields.push_back(std::move(f));
    }
    return fields;
}

struct TuningClass {
    std::string name, module;
    std::vector<Field> fields;
};

inline void write_fields(std::string& out, const std::vector<Field>& fields, int indent, Rng& rng, float fill) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (const auto& f : fields) {
        if (unit(rng) > fill) continue;  // a default left out
        switch (f.type) {
            case FieldType::flag:
                out +=
                    pad + "<value name=\"" + f.name + "\">" + ((rng.next() & 1) != 0 ? "true" : "false") + "</value>\n";
                break;
            case FieldType::integer:
                out += pad + "<value name=\"" + f.name + "\">" +
                       std::to_string(below(rng, 4) == 0 ? below(rng, 100000) : below(rng, 20)) + "</value>\n";
                break;
            case FieldType::real: {
                const std::uint32_t hundredths = below(rng, 3) == 0 ? below(rng, 100000) : 25 * below(rng, 40);
                std::string frac = std::to_string(hundredths % 100);
                if (frac.size() < 2) frac = "0" + frac;
                out += pad + "<value name=\"" + f.name + "\">" + std::to_string(hundredths / 100) + "." + frac +
                       "</value>\n";
                break;
            }
            case FieldType::word:
                out += pad + "<value name=\"" + f.name + "\">" + any_word(rng);
                out += "_" + any_word(rng) + "</value>\n";
                break;
            case FieldType::id32:
                out += pad + "<value name=\"" + f.name + "\">" + hex(rng.next(), 8) + "</value>\n";
                break;
            case FieldType::id64:
                out += pad + "<ref name=\"" + f.name + "\" type=\"" + any_word(rng);
                out += "\" id=\"" + hex(rng.next(), 16) + "\"/>\n";
                break;
            case FieldType::list: {
                out += pad + "<list name=\"" + f.name + "\">\n";
                for (std::uint32_t n = below(rng, 3) == 0 ? below(rng, 24) : below(rng, 5); n > 0; --n) {
                    out += pad + "  <record>\n";
                    write_fields(out, f.record, indent + 2, rng, 0.85f);
                    out += pad + "  </record>\n";
                }
                out += pad + "</list>\n";
                break;
            }
            case FieldType::variant:
                out += pad + "<variant name=\"" + f.name + "\" type=\"" + any_word(rng) + "\">\n";
                write_fields(out, f.record, indent + 1, rng, 0.7f);
                out += pad + "</variant>\n";
                break;
        }
    }
}

inline std::vector<std::uint8_t> make_tuning(const std::vector<TuningClass>& classes, Rng& rng) {
    const auto& c = classes[static_cast<std::size_t>(unit(rng) * unit(rng) * static_cast<float>(classes.size()))];
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<tuning class=\"" + c.name + "\" module=\"" + c.module + "\" name=\"" + any_word(rng);
    out += "_" + any_word(rng);
    out += '_';
    out += std::to_string(below(rng, 40));
    out += "\" id=\"" + hex(rng.next(), 16) + "\">\n";
    write_fields(out, c.fields, 1, rng, 0.8f);
    out += "</tuning>\n";
    return {out.begin(), out.end()};
}

inline std::vector<TuningClass> make_tuning_classes(Rng& rng) {
    std::vector<TuningClass> classes;
    for (int i = 0; i < 40; ++i) {
        std::string name;
        for (std::uint32_t n = 2 + below(rng, 2); n > 0; --n) {
            std::string w = any_word(rng);
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
            name += w;
        }
        std::string module = any_word(rng);
        module += "." + any_word(rng);
        module += "." + any_word(rng);
        classes.push_back({name, module, make_fields(rng, 0, 4 + below(rng, 30))});
    }
    return classes;
}

// ---- String tables ----

enum class Script { latin, accented, cyrillic, cjk };

inline void put_char16(std::vector<std::uint8_t>& out, std::uint32_t c) { put16(out, c); }

// One word in the table's script, appended as UTF-16LE code units; returns their count.
inline std::uint32_t put_word(std::vector<std::uint8_t>& out, const std::string& w, Script script, bool capital) {
    static constexpr std::uint16_t accented[26] = {0xE0, 'b', 0xE7, 'd', 0xE9, 'f',  'g',  'h', 0xEE,
                                                   'j',  'k', 'l',  'm', 0xF1, 0xF6, 'p',  'q', 'r',
                                                   's',  't', 0xFC, 'v', 'w',  'x',  0xFF, 'z'};
    std::uint32_t n = 0;
    if (script == Script::cjk) {
        std::uint64_t h = 1469598103934665603ull;
        for (char ch : w) h = (h ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
        for (std::size_t k = 0; k < 1 + w.size() / 4; ++k, h /= 2500) put_char16(out, 0x4E00 + h % 2500), ++n;
        return n;
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
        const auto letter = static_cast<std::uint32_t>(w[i] - 'a');
        std::uint32_t c;
        switch (script) {
            case Script::cyrillic:
                c = 0x430 + letter;
                break;
            case Script::accented:
                c = (i % 3 == 1) ? accented[letter] : 'a' + letter;
                break;
            default:
                c = 'a' + letter;
                break;
        }
        if (i == 0 && capital) c -= 0x20;  // the capital is 0x20 below in each of these blocks
        put_char16(out, c);
        ++n;
    }
    return n;
}

inline std::vector<std::uint8_t> make_string_table(Rng& rng) {
    const std::uint32_t s = below(rng, 20);
    const Script script = s < 10 ? Script::latin : s < 14 ? Script::accented : s < 17 ? Script::cyrillic : Script::cjk;
    const bool wide_ids = (rng.next() & 1) != 0;
    const std::uint32_t count = below(rng, 3) == 0 ? 200 + below(rng, 2500) : 10 + below(rng, 200);

    std::vector<std::uint8_t> out;
    out.insert(out.end(), {'S', 'T', 'R', 'T'});
    put16(out, 2);  // version
    put16(out, wide_ids ? 64 : 32);
    put32(out, count);
    put32(out, 0);  // reserved
    const bool spaces = script != Script::cjk;
    for (std::uint32_t e = 0; e < count; ++e) {
        const std::uint64_t id = rng.next();
        if (wide_ids)
            put64(out, id);
        else
            put32(out, static_cast<std::uint32_t>(id));
        const std::size_t length_at = out.size();
        put32(out, 0);
        const std::uint32_t kind = below(rng, 10);
        const std::uint32_t word_count = kind < 4   ? 1 + below(rng, 3)
                                         : kind < 9 ? 5 + below(rng, 20)
                                                    : 30 + below(rng, 80);
        std::uint32_t units = 0;
        bool sentence_start = true;
        for (std::uint32_t w = 0; w < word_count; ++w) {
            if (w > 0 && spaces) put_char16(out, ' '), ++units;
            units += put_word(out, any_word(rng), script, sentence_start || (kind < 4 && script != Script::cjk));
            sentence_start = false;
            if (kind >= 4 && below(rng, 12) == 0) put_char16(out, ','), ++units;
            if (kind >= 4 && below(rng, 40) == 0) {
                // A placeholder such as {1}, filled in by the program.
                if (spaces) put_char16(out, ' '), ++units;
                for (std::uint32_t ch : {std::uint32_t{'{'}, '0' + below(rng, 3), std::uint32_t{'}'}})
                    put_char16(out, ch), ++units;
            }
            if (kind >= 4 && (w + 1 == word_count || below(rng, 14) == 0)) {
                put_char16(out, script == Script::cjk ? 0x3002 : (below(rng, 8) == 0 ? '!' : '.'));
                ++units;
                sentence_start = true;
            }
        }
        for (int i = 0; i < 4; ++i)
            out[length_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(units >> (8 * i));
    }
    return out;
}

}  // namespace game_detail

// Builds the game-like corpus with about `budget_per_kind` bytes of each of
// `kinds` (the last resource of a kind may pass the budget). Each kind draws
// from its own seed, so its resources do not depend on which others are made.
inline Corpus build_game_corpus(std::size_t budget_per_kind, std::span<const ContentKind> kinds = game_kinds) {
    using namespace game_detail;
    Corpus corpus;
    const auto fill = [&](ContentKind kind, std::uint64_t seed, const auto& make) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return;
        Rng rng(seed);
        std::size_t taken = 0;
        while (taken < budget_per_kind) {
            auto bytes = make(rng);
            taken += bytes.size();
            corpus.buffers.push_back({kind, std::move(bytes)});
        }
    };
    fill(ContentKind::dxt1, 21, [](Rng& rng) { return make_texture(false, rng); });
    fill(ContentKind::dxt5, 22, [](Rng& rng) { return make_texture(true, rng); });
    fill(ContentKind::mesh, 23, [](Rng& rng) { return make_mesh(rng); });
    Rng class_rng(24);
    const auto classes = make_tuning_classes(class_rng);
    fill(ContentKind::tuning, 25, [&](Rng& rng) { return make_tuning(classes, rng); });
    fill(ContentKind::strings, 26, [](Rng& rng) { return make_string_table(rng); });

    if (std::find(kinds.begin(), kinds.end(), ContentKind::thumbnail) == kinds.end()) return corpus;
    namespace fs = std::filesystem;
    const auto thumbnails = corpus_detail::find_files(
        {"/usr/share"},
        [](const fs::path& p) {
            const std::string s = p.string();
            if (!corpus_detail::has_suffix(s, ".png") && !corpus_detail::has_suffix(s, ".jpg") &&
                !corpus_detail::has_suffix(s, ".jpeg"))
                return false;
            std::error_code ec;
            const auto size = fs::file_size(p, ec);
            return !ec && size >= 1024 && size <= 64 * 1024;
        },
        27);
    std::size_t taken = 0;
    for (const auto& path : thumbnails) {
        if (taken >= budget_per_kind) break;
        auto bytes = corpus_detail::read_file(path, 64 * 1024);
        taken += bytes.size();
        corpus.buffers.push_back({ContentKind::thumbnail, std::move(bytes)});
    }
    return corpus;
}

}  // namespace bench
