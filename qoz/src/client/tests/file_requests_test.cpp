/*
 * Checks how requested file paths are turned into copy jobs. SafeFileName reduces a path to its
 * last name or refuses it. ToTransfers pairs each kept source with a destination: for downloads a
 * free name inside the folder DownloadDirectory finds under a home, and for uploads the bare name.
 * The tests pin the refusals, the renaming around existing files, the cap at kMaxRequestedFiles
 * and the empty-folder case.
 */
#include "client/file_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace {

// Both '/' and '\' separate parts. A name that ends in "..", "/" or ".", an empty name, or one
// with a newline or tab anywhere is refused, while "../../.bashrc" keeps its hidden last name.
TEST(SafeFileName, Table) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"C:/Users/u/a.txt", "a.txt"},
        {"C:\\Users\\u\\b.txt", "b.txt"},
        {"x/..", std::nullopt},
        {"y/", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"../../.bashrc", ".bashrc"},
        {"a\nb", std::nullopt},
        {"dir/tab\there", std::nullopt},
        {"report.pdf", "report.pdf"},
    };
    // SCOPED_TRACE labels each failure with the path that caused it.
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(QOZ::SafeFileName(path), expected);
    }
}

// With HOME in a temporary folder: only safe names inside Downloads, and a
// file already there is never replaced.
TEST(ToTransfers, DownloadsStayInsideDownloadsAndReplaceNothing) {
    // a.txt and "a (1).txt" already exist, so the first free name for an incoming a.txt is "a
    // (2).txt".
    KestroTest::TempDir home;
    std::filesystem::create_directories(home.File("Downloads"));
    std::ofstream(home.File("Downloads/a.txt")) << "mine";
    std::ofstream(home.File("Downloads/a (1).txt")) << "mine too";
    const auto dir = QOZ::DownloadDirectory(home.File("").c_str());
    ASSERT_TRUE(dir);
    // Of the seven paths, "x/..", "y/" and "a\nb" are dropped. The two a.txt become "(2)" and
    // "(3)" although nothing is written to disk, so names already handed out in the same call are
    // avoided as well as files that exist.
    const auto copies = QOZ::ToTransfers(
        {"C:/Users/u/a.txt", "x/..", "y/", "../../.bashrc", "a\nb", "Users/u/Desktop/report.pdf", "other/a.txt"},
        QOZ::TransferDirection::Download, *dir, [](const std::string& p) { return std::filesystem::exists(p); });
    std::vector<std::string> destinations;
    for (const auto& c : copies) {
        EXPECT_EQ(std::filesystem::path(c.destination).parent_path(), std::filesystem::path(*dir));
        // No destination exists yet, so no existing file is overwritten.
        EXPECT_FALSE(std::filesystem::exists(c.destination)) << c.destination;
        destinations.push_back(std::filesystem::path(c.destination).filename().string());
    }
    EXPECT_EQ(destinations, (std::vector<std::string>{"a (2).txt", ".bashrc", "report.pdf", "a (3).txt"}));
    // The source is kept exactly as requested; only the destination is rewritten.
    EXPECT_EQ(copies[0].source, "C:/Users/u/a.txt");
}

TEST(ToTransfers, BoundsAndUploads) {
    // Builds kMaxRequestedFiles + 10 distinct names "f0", "f1", and so on; with the existence
    // check always false, only the cap can shorten the result.
    std::vector<std::string> many(QOZ::kMaxRequestedFiles + 10, "f");
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] += std::to_string(i);
    }
    EXPECT_EQ(QOZ::ToTransfers(many, QOZ::TransferDirection::Download, "/d", [](const std::string&) { return false; })
                  .size(),
              QOZ::kMaxRequestedFiles);
    // A download with an empty folder gives no transfers at all.
    EXPECT_TRUE(QOZ::ToTransfers({"a"}, QOZ::TransferDirection::Download, "", {}).empty());
    const auto up = QOZ::ToTransfers({"/home/u/doc.txt"}, QOZ::TransferDirection::Upload, "", {});
    ASSERT_EQ(up.size(), 1u);
    // An upload's destination is only the source's file name, with no folder.
    EXPECT_EQ(up[0].destination, "doc.txt");
    // Both a null home and a home with no Downloads folder yield no directory.
    EXPECT_FALSE(QOZ::DownloadDirectory(nullptr));
    EXPECT_FALSE(QOZ::DownloadDirectory("/nonexistent-home"));
}

}  // namespace
