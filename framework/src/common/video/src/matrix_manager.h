#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// 4 x 4 transforms of 32-bit floats, stored column by column (element (r, c)
// at c * 4 + r); vectors are columns. The same 16 floats as the layout
// matrices of the display topology, which store the transpose row by row and
// multiply row vectors.
using Matrix4f = std::array<float, 16>;
using Vector4f = std::array<float, 4>;

Matrix4f MakeIdentityMatrix();
Matrix4f MakeTranslationMatrix(float x, float y, float z);
// Counter-clockwise about the axis seen from its tip. A zero axis gives the
// identity (no direction to turn about).
Matrix4f MakeRotationMatrix(float x, float y, float z, float angle);
Matrix4f MakeScaleMatrix(float x, float y, float z);
Matrix4f MultiplyMatrices(const Matrix4f& a, const Matrix4f& b);
// The inverse; all zeros for a singular matrix, never non-finite values.
Matrix4f InvertMatrix(const Matrix4f& m);
Matrix4f TransposeMatrix(const Matrix4f& m);
Vector4f MultiplyMatrixVector(const Matrix4f& m, const Vector4f& v);
Vector4f MakeVector4(float x, float y, float z, float w);
float VectorElement(const Vector4f& v, std::size_t i);
float GetMatrixElement(const Matrix4f& m, std::size_t row, std::size_t column);
void PrintMatrix(const Matrix4f& m);
void PrintVector(const Vector4f& v);

// One transform composed by translations, rotations, scales and products,
// each applied after those already in it, at once or spread over a duration.
// Timed operations advance when the matrix is read. The immediate operations
// are not locked: one thread per manager, as its callers use it.
class MatrixManager {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit MatrixManager(Clock clock = {});

    void Translate(std::int32_t durationMs, float x, float y, float z);
    void Rotate(std::int32_t durationMs, float angle, float x, float y, float z);
    // Timed: each step scales by the factor's power of its fraction, so the
    // steps multiply to the whole factor.
    void Scale(std::int32_t durationMs, float sx, float sy, float sz);
    void Multiply(const Matrix4f& matrix);
    const Matrix4f& GetMatrix();
    void SetMatrix(const Matrix4f& matrix) { m_Matrix = matrix; }
    void Reset() { m_Matrix = MakeIdentityMatrix(); }
    std::size_t GetAnimationCount();
    void ClearAnimations();
    void Update();

  private:
    struct Animation {
        std::int32_t durationMs;
        std::chrono::steady_clock::time_point lastStep;
        std::function<void(float)> step;
        float progress = 0.0f;
    };
    std::chrono::steady_clock::time_point Now() const { return m_Clock ? m_Clock() : std::chrono::steady_clock::now(); }
    void Add(std::int32_t durationMs, std::function<void(float)> step);

    std::mutex m_Mutex;
    std::vector<std::unique_ptr<Animation>> m_Animations;
    Matrix4f m_Matrix;
    Clock m_Clock;
};
