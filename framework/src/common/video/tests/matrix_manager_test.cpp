/*
 * Tests that MatrixManager applies each operation after the earlier ones, spreads timed operations
 * over their duration using an injected clock, and that the matrix helpers handle inversion and
 * degenerate inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "video/src/matrix_manager.h"

namespace {

using namespace std::chrono_literals;

// Streams the index on failure so the wrong component is named.
void ExpectVector(const Vector4f& v, const Vector4f& expected) {
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(v[i], expected[i], 1e-5) << i;
    }
}

TEST(MatrixManagerTest, OperationsApplyAfterThoseBefore) {
    MatrixManager m;
    m.Translate(0, 1, 2, 3);
    EXPECT_EQ(GetMatrixElement(m.GetMatrix(), 0, 3), 1.0f);
    EXPECT_EQ(GetMatrixElement(m.GetMatrix(), 2, 3), 3.0f);
    m.Rotate(0, static_cast<float>(M_PI / 2), 0, 0, 1);
    // The origin is translated to (1,2,3) first, then the 90° turn about z maps (x,y) to (-y,x),
    // giving (-2,1,3).
    ExpectVector(MultiplyMatrixVector(m.GetMatrix(), MakeVector4(0, 0, 0, 1)), {-2, 1, 3, 1});
    MatrixManager s;
    s.Scale(0, 2, 3, 1);
    s.Translate(0, 1, 0, 0);
    // Scaling (1,1) gives (2,3), and the later translate adds 1 to x.
    ExpectVector(MultiplyMatrixVector(s.GetMatrix(), MakeVector4(1, 1, 0, 1)), {3, 3, 0, 1});
}

TEST(MatrixManagerTest, TimedOperationsSpreadOverTheirDuration) {
    auto now = std::chrono::steady_clock::time_point(1000s);
    MatrixManager m([&] { return now; });
    m.Translate(1000, 10, 0, 0);
    now += 250ms;
    // Index 12 holds the x translation: 250 of 1000 ms gives a quarter of 10.
    EXPECT_NEAR(m.GetMatrix()[12], 2.5f, 1e-4);
    now += 500ms;
    EXPECT_NEAR(m.GetMatrix()[12], 7.5f, 1e-4);
    now += 2000ms;
    EXPECT_NEAR(m.GetMatrix()[12], 10.0f, 1e-4);
    EXPECT_EQ(m.GetAnimationCount(), 0u);
    // A timed scale multiplies to the whole factor.
    m.Reset();
    m.Scale(1000, 4, 2, 1);
    now += 500ms;
    // Halfway gives 2, the square root of 4, not the linear 2.5, so the scale grows by
    // multiplication.
    EXPECT_NEAR(m.GetMatrix()[0], 2.0f, 1e-4);
    now += 600ms;
    EXPECT_NEAR(m.GetMatrix()[0], 4.0f, 1e-4);
    EXPECT_NEAR(m.GetMatrix()[5], 2.0f, 1e-4);
}

TEST(MatrixManagerTest, InverseAndDegenerateInputs) {
    const Matrix4f inverse = InvertMatrix(MakeTranslationMatrix(1, 2, 3));
    EXPECT_EQ(inverse, MakeTranslationMatrix(-1, -2, -3));
    // A zero axis has no inverse; the result is all zeros.
    const Matrix4f singular = InvertMatrix(MakeScaleMatrix(1, 0, 1));
    for (float x : singular) {
        EXPECT_EQ(x, 0.0f);
    }
    EXPECT_EQ(MakeRotationMatrix(0, 0, 0, 1.0f), MakeIdentityMatrix());
    testing::internal::CaptureStdout();
    PrintMatrix(MakeIdentityMatrix());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n 1.000000  0.000000  0.000000  0.000000 \n"), std::string::npos) << out;
}

}  // namespace
