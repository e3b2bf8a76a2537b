// The explorer page compiled into the node is the page in the source tree, and it loads nothing from
// anywhere else. What the page does in a browser is tested by explorer_test.py in headless Chromium.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "node/explorer/explorer_page.h"

namespace {

std::string read_source_page() {
    const char* root = std::getenv("VORN_SOURCE_DIR");
    if (root == nullptr) return {};
    std::ifstream in(std::string(root) + "/src/node/explorer/explorer.html", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExplorerPage, EmbedsTheSourcePageByteForByte) {
    const std::string source = read_source_page();
    ASSERT_FALSE(source.empty()) << "VORN_SOURCE_DIR does not lead to explorer.html";
    const std::string_view page = vorn::node::explorer_page();
    ASSERT_EQ(page.size(), source.size());
    EXPECT_TRUE(page == source) << "the embedded page differs from explorer.html";
    // One constant for the life of the process: the same bytes at the same place on every call.
    EXPECT_EQ(vorn::node::explorer_page().data(), page.data());
}

TEST(ExplorerPage, IsOneSelfContainedDocument) {
    const std::string_view page = vorn::node::explorer_page();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_EQ(vorn::node::EXPLORER_CONTENT_TYPE, "text/html; charset=utf-8");
    // Nothing that would make a browser fetch from another origin, or run markup built from data.
    for (std::string_view banned :
         {"http://", "https://", "src=", "@import", "url(", "<link rel=\"stylesheet", "innerHTML",
          "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "install"}) {
        EXPECT_EQ(page.find(banned), std::string_view::npos) << "the page contains " << banned;
    }
    EXPECT_NE(page.find("connect-src 'self'"), std::string_view::npos) << "the content policy is missing";
}

}  // namespace
