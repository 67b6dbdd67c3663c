/*
 * Free functions build and combine column-major 4 x 4 transforms, and MatrixManager keeps one
 * transform that grows by left-multiplication. Immediate operations fold their matrix into
 * m_Matrix at once. Timed ones become Animation records whose step callbacks apply a fraction of
 * the operation each time Update runs, and GetMatrix runs Update before returning. The fractions
 * come from the injected or steady clock and are capped so each animation's fractions add up to 1,
 * after which it is removed.
 */
#include "video/src/matrix_manager.h"

#include <cmath>
#include <cstdio>

Matrix4f MakeIdentityMatrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix4f MakeTranslationMatrix(float x, float y, float z) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }

Matrix4f MakeScaleMatrix(float x, float y, float z) { return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1}; }

Matrix4f MakeRotationMatrix(float x, float y, float z, float angle) {
    // The axis is normalized first, and a zero, NaN or infinite length falls back to the identity.
    // The entries below are the axis-angle (Rodrigues) rotation, written column by column.
    const float length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return MakeIdentityMatrix();
    }
    x /= length;
    y /= length;
    z /= length;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    const float t = 1.0f - c;
    return {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, 0,  //
            t * x * y - s * z, t * y * y + c,     t * y * z + s * x, 0,  //
            t * x * z + s * y, t * y * z - s * x, t * z * z + c,     0,  //
            0,                 0,                 0,                 1};
}

Matrix4f MultiplyMatrices(const Matrix4f& a, const Matrix4f& b) {
    Matrix4f out{};
    for (std::size_t c = 0; c < 4; ++c) {
        for (std::size_t r = 0; r < 4; ++r) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < 4; ++k) {
                // Element (r, c) of a * b is row r of a dotted with column c of b, both read
                // through the c * 4 + r layout. With column vectors, the product applies b first
                // and then a.
                sum += a[k * 4 + r] * b[c * 4 + k];
            }
            out[c * 4 + r] = sum;
        }
    }
    return out;
}

Matrix4f TransposeMatrix(const Matrix4f& m) {
    Matrix4f out{};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            out[c * 4 + r] = m[r * 4 + c];
        }
    }
    return out;
}

Matrix4f InvertMatrix(const Matrix4f& m) {
    // Gauss-Jordan with partial pivoting, in double.
    double a[4][8];
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            // The column-major input becomes row r of the left half, and the identity fills the
            // right half. Once the left half is reduced to the identity, the right half holds the
            // inverse.
            a[r][c] = m[c * 4 + r];
            a[r][c + 4] = r == c ? 1.0 : 0.0;
        }
    }
    for (std::size_t col = 0; col < 4; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < 4; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) {
                pivot = r;
            }
        }
        // A pivot of at most 1e-12, or one that is NaN or infinite, makes the result all zeros
        // rather than a division by it.
        if (!(std::fabs(a[pivot][col]) > 1e-12) || !std::isfinite(a[pivot][col])) {
            return Matrix4f{};
        }
        if (pivot != col) {
            for (std::size_t c = 0; c < 8; ++c) {
                std::swap(a[pivot][c], a[col][c]);
            }
        }
        const double divisor = a[col][col];
        for (std::size_t c = 0; c < 8; ++c) {
            a[col][c] /= divisor;
        }
        for (std::size_t r = 0; r < 4; ++r) {
            if (r == col) {
                continue;
            }
            const double factor = a[r][col];
            for (std::size_t c = 0; c < 8; ++c) {
                a[r][c] -= factor * a[col][c];
            }
        }
    }
    Matrix4f out{};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            const double value = a[r][c + 4];
            // Elimination can still overflow from finite input, and such a result is also reported
            // as all zeros.
            if (!std::isfinite(value)) {
                return Matrix4f{};
            }
            out[c * 4 + r] = static_cast<float>(value);
        }
    }
    return out;
}

Vector4f MultiplyMatrixVector(const Matrix4f& m, const Vector4f& v) {
    Vector4f out{};
    for (std::size_t r = 0; r < 4; ++r) {
        out[r] = v[0] * m[r] + v[1] * m[4 + r] + v[2] * m[8 + r] + v[3] * m[12 + r];
    }
    return out;
}

Vector4f MakeVector4(float x, float y, float z, float w) { return {x, y, z, w}; }

float VectorElement(const Vector4f& v, std::size_t i) { return i < 4 ? v[i] : 0.0f; }

float GetMatrixElement(const Matrix4f& m, std::size_t row, std::size_t column) {
    // Indices outside 0..3 read as 0 instead of past the array.
    return row < 4 && column < 4 ? m[column * 4 + row] : 0.0f;
}

void PrintMatrix(const Matrix4f& m) {
    std::printf("------------------------\n");
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            // Prints row by row although storage is by column. The space flag reserves room for a
            // sign so the columns line up.
            std::printf("% 2.6f ", static_cast<double>(m[c * 4 + r]));
        }
        std::printf("\n");
    }
    std::printf("------------------------\n");
}

void PrintVector(const Vector4f& v) {
    std::printf("------------------------\n");
    for (float x : v) {
        std::printf("% 2.6f ", static_cast<double>(x));
    }
    std::printf("\n------------------------\n");
}

MatrixManager::MatrixManager(Clock clock) : m_Matrix(MakeIdentityMatrix()), m_Clock(std::move(clock)) {}

void MatrixManager::Add(std::int32_t durationMs, std::function<void(float)> step) {
    std::lock_guard lock(m_Mutex);
    m_Animations.push_back(std::make_unique<Animation>(Animation{durationMs, Now(), std::move(step), 0.0f}));
}

void MatrixManager::Translate(std::int32_t durationMs, float x, float y, float z) {
    if (durationMs == 0) {
        // Left-multiplying applies the new translation after everything already in m_Matrix.
        m_Matrix = MultiplyMatrices(MakeTranslationMatrix(x, y, z), m_Matrix);
        return;
    }
    Add(durationMs, [this, x, y, z](float f) {
        // Each step translates by its fraction. For x = 10 over 100 ms, reads at 30 ms and 100 ms
        // give steps of 3 and 7, totalling 10.
        m_Matrix = MultiplyMatrices(MakeTranslationMatrix(f * x, f * y, f * z), m_Matrix);
    });
}

void MatrixManager::Rotate(std::int32_t durationMs, float angle, float x, float y, float z) {
    if (durationMs == 0) {
        m_Matrix = MultiplyMatrices(MakeRotationMatrix(x, y, z, angle), m_Matrix);
        return;
    }
    Add(durationMs, [this, angle, x, y, z](float f) {
        m_Matrix = MultiplyMatrices(MakeRotationMatrix(x, y, z, f * angle), m_Matrix);
    });
}

void MatrixManager::Scale(std::int32_t durationMs, float sx, float sy, float sz) {
    if (durationMs == 0) {
        m_Matrix = MultiplyMatrices(MakeScaleMatrix(sx, sy, sz), m_Matrix);
        return;
    }
    // Non-positive factors have no fractional powers: they apply whole on
    // the last step.
    auto part = std::make_shared<float>(0.0f);
    Add(durationMs, [this, sx, sy, sz, part](float f) {
        *part += f;
        auto factor = [&](float s) {
            if (s > 0.0f) {
                // For s = 4 over two equal halves, each step scales by 4^0.5 = 2, and 2 * 2 = 4.
                return std::pow(s, f);
            }
            return *part >= 1.0f ? s : 1.0f;
        };
        m_Matrix = MultiplyMatrices(MakeScaleMatrix(factor(sx), factor(sy), factor(sz)), m_Matrix);
    });
}

void MatrixManager::Multiply(const Matrix4f& matrix) { m_Matrix = MultiplyMatrices(matrix, m_Matrix); }

const Matrix4f& MatrixManager::GetMatrix() {
    // Pending animation steps are applied first, so the reference reflects time up to now.
    Update();
    return m_Matrix;
}

std::size_t MatrixManager::GetAnimationCount() {
    std::lock_guard lock(m_Mutex);
    return m_Animations.size();
}

void MatrixManager::ClearAnimations() {
    std::lock_guard lock(m_Mutex);
    m_Animations.clear();
}

void MatrixManager::Update() {
    std::lock_guard lock(m_Mutex);
    const auto now = Now();
    for (auto it = m_Animations.begin(); it != m_Animations.end();) {
        Animation& animation = **it;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - animation.lastStep).count();
        animation.lastStep = now;
        // The fraction is the elapsed share of the duration, capped at what remains. Reading 400
        // ms into a fresh 300 ms animation gives min(1, 1.33) = 1.
        const float f = std::min(1.0f - animation.progress,
                                 static_cast<float>(elapsed) / static_cast<float>(animation.durationMs));
        animation.step(f);
        animation.progress += f;
        if (animation.progress >= 1.0f) {
            // erase returns the next iterator, which keeps the loop valid while finished
            // animations are removed.
            it = m_Animations.erase(it);
        } else {
            ++it;
        }
    }
}
