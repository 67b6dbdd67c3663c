/*
 * Keeps a 4×4 float matrix, stored as 16 values in row-major order, for layout transforms.
 * LayoutMatrix starts as identity, and each Rotate, Scale or Translate post-multiplies it and
 * returns *this so calls can chain. Vectors are rows: MultiplyMatrixVector computes v × m and
 * translation sits in the last row. So with chained calls, the transform added first is applied to
 * a point first. InvertMatrix inverts by cofactors and returns an all-zero matrix when the
 * determinant is zero or not finite.
 */
#include "edid/layout_matrix.h"

#include <cmath>

namespace QOZ {

namespace {
// Row-major product a × b: r[i][j] is the sum of a[i][k] × b[k][j].
Matrix4 Product(const Matrix4& a, const Matrix4& b) {
    Matrix4 r{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a[i * 4 + k] * b[k * 4 + j];
            r[i * 4 + j] = sum;
        }
    }
    return r;
}
}  // namespace

LayoutMatrix::LayoutMatrix() : m_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

// Replaces m_ by m_ × other, so for a row vector other is applied after everything already in m_.
LayoutMatrix& LayoutMatrix::Multiply(const Matrix4& other) {
    m_ = Product(m_, other);
    return *this;
}

// The angle is in radians; rotating the row vector (1, 0, 0, 1) by π/2 gives (0, 1, 0, 1).
LayoutMatrix& LayoutMatrix::Rotate(float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    return Multiply({c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

LayoutMatrix& LayoutMatrix::Scale(float x, float y, float z) {
    return Multiply({x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1});
}

// The offsets sit in elements 12-14. Translating by (2, 3, 0) maps (1, 1, 0, 1) to (3, 4, 0, 1),
// while a vector with w = 0 is left unmoved.
LayoutMatrix& LayoutMatrix::Translate(float x, float y, float z) {
    return Multiply({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
}

// Builds the adjugate from cofactors, then takes the determinant from row 0 of m against column 0
// of the adjugate. A zero or non-finite determinant returns an all-zero Matrix4 instead of
// dividing.
Matrix4 InvertMatrix(const Matrix4& m) {
    Matrix4 inv;
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0f || !std::isfinite(det)) {
        return Matrix4{};
    }
    for (float& v : inv) v /= det;
    return inv;
}

// Treats v as a row vector, r[j] = sum over k of v[k] × m[k][j], which matches the row-major
// layout and the last-row translation.
Vector4 MultiplyMatrixVector(const Vector4& v, const Matrix4& m) {
    Vector4 r{};
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) r[j] += v[k] * m[k * 4 + j];
    }
    return r;
}

}  // namespace QOZ
