// 4x4 float transform acting on row vectors (v' = v * M); every operation
// multiplies the current matrix on the right, so operations apply to a point
// in the order in which they are made. Plain value: any thread.
#pragma once

#include <array>

namespace QOZ {

using Matrix4 = std::array<float, 16>;  // row-major
using Vector4 = std::array<float, 4>;

class LayoutMatrix {
  public:
    LayoutMatrix();  // identity
    explicit LayoutMatrix(const Matrix4& m) : m_(m) {}

    LayoutMatrix& Multiply(const Matrix4& other);
    // Turns (1, 0) towards (0, 1) for a positive angle (radians), about z.
    LayoutMatrix& Rotate(float angle);
    LayoutMatrix& Scale(float x, float y, float z);
    LayoutMatrix& Translate(float x, float y, float z);

    const Matrix4& Get() const { return m_; }

  private:
    Matrix4 m_;
};

// Inverse by cofactors; a singular matrix gives all zeros.
Matrix4 InvertMatrix(const Matrix4& m);
Vector4 MultiplyMatrixVector(const Vector4& v, const Matrix4& m);

}  // namespace QOZ
