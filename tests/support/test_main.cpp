#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
    // Month names, isprint and toupper must behave as in the C locale the
    // command-line client runs in.
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
