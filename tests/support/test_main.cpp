#include <gtest/gtest.h>

#include <clocale>

#include "util/zarvo_io_service.h"

int main(int argc, char** argv)
{
    // Month names, isprint and toupper must behave as in the C locale the
    // command-line client runs in.
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A late answer from a test's peer may still be handled on the shared io
    // service; its workers stop before exit tears down the libraries they use.
    zarvo::ZarvoIoServiceSingleton::joinWorkers();
    return status;
}
