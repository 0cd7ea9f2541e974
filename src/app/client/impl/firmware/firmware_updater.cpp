#include "app/client/impl/firmware/firmware_updater.h"

#include "app/client/impl/firmware/announcement_listener.h"
#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/firmware/tftp_client.h"
#include "app/client/impl/firmware/tftp_progress_mapper.h"
#include "base/zarvothreadbasic.h"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace {

using State = zarvo::FirmwareUpdaterService;

// How often the listener is asked for an announcement; there is no time-out.
constexpr auto announcementPoll = std::chrono::milliseconds(10);
// The header files are small; a longer one fails its read.
constexpr uint32_t headerCapacity = 64 * 1024;

} // namespace

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::createUpdater()
{
    return std::shared_ptr<FirmwareUpdater>(new FirmwareUpdater());
}

FirmwareUpdater::~FirmwareUpdater() = default;

void FirmwareUpdater::setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter)
{
    reporter_ = std::move(reporter);
}

bool FirmwareUpdater::doUpdate(const uint8_t* firmware, uint32_t length, const std::string&)
{
    active_ = true;
    aborted_ = false;
    firmware_ = firmware;
    firmwareLength_ = length;
    // The worker keeps its updater alive until it ends, and lets go of it
    // then: the thread object that holds this function belongs to the updater.
    worker_ = std::make_shared<zarvo::ZarvoBasicThread>(
        "FirmwareUpdater", [self = shared_from_this()](const std::string& name) mutable {
            const std::shared_ptr<FirmwareUpdater> updater = std::move(self);
            updater->workerFunction(name);
        });
    if (worker_->joinable())
        return true;
    active_ = false;
    return false;
}

void FirmwareUpdater::abortUpdate()
{
    if (active_) {
        aborted_ = true;
        std::lock_guard<std::mutex> lock(clientMutex_);
        if (client_)
            client_->abortTransfer();
    }
    // Also after the worker has reported its end, so that the firmware bytes
    // it read can go once this returns.
    if (worker_ && worker_->joinable())
        worker_->join();
}

bool FirmwareUpdater::isActive() const
{
    return active_;
}

void FirmwareUpdater::getProgressReport(int32_t& phase, int32_t& value, int32_t& total) const
{
    phase = lastPhase_;
    value = lastValue_;
    total = lastTotal_;
}

void FirmwareUpdater::reportProgress(int32_t phase, int32_t value, int32_t total)
{
    lastPhase_ = phase;
    lastValue_ = value;
    lastTotal_ = total;
    if (reporter_)
        reporter_->reportProgress(phase, value, total);
}

// The thread is registered under its name for the whole run by the thread
// object. An exception that left here would end the process: socket errors
// (port 22022 in use, a failing transfer socket) end the update instead.
void FirmwareUpdater::workerFunction(const std::string&)
{
    try {
        update();
    } catch (...) {
        reportProgress(State::FAILED, networkError, -1);
    }
    active_ = false;
}

void FirmwareUpdater::update()
{
    reportProgress(State::WAITING_FOR_DEVICE, -1, -1);
    boost::asio::ip::address_v4 device;
    if (!waitForDevice(device)) {
        reportProgress(State::ABORTED, -1, -1);
        return;
    }
    reportProgress(State::DEVICE_FOUND, -1, -1);
    TftpClient& client = connect(device);
    const std::optional<FirmwareHeader> header = readHeader(client);
    if (!header) {
        if (aborted_)
            reportProgress(State::ABORTED, -1, -1);
        else
            reportProgress(State::FAILED, noHeaderFile, -1);
        return;
    }
    if (const int32_t fault = firmwareLengthFault(*header, firmwareLength_)) {
        reportProgress(State::FAILED, fault, -1);
        return;
    }
    writeImage(client, *header);
}

bool FirmwareUpdater::waitForDevice(boost::asio::ip::address_v4& device)
{
    AnnouncementListener listener(io_);
    boost::asio::ip::udp::endpoint sender;
    while (!listener.getAnnouncement(sender, nullptr)) {
        std::this_thread::sleep_for(announcementPoll);
        if (aborted_)
            return false;
    }
    device = sender.address().to_v4();
    return true;
}

TftpClient& FirmwareUpdater::connect(const boost::asio::ip::address_v4& device)
{
    auto client = std::make_unique<TftpClient>(io_, device);
    client->setProgressReportCallback(std::make_shared<TFtpProgressMapper>(weak_from_this()));
    std::lock_guard<std::mutex> lock(clientMutex_);
    client_ = std::move(client);
    return *client_;
}

std::optional<FirmwareHeader> FirmwareUpdater::readHeader(TftpClient& client)
{
    std::vector<uint8_t> bytes(headerCapacity);
    uint32_t received = 0;
    if (client.get("system.bin", bytes.data(), headerCapacity, received))
        return readSystemHeader(bytes.data(), received);
    if (client.get("bootdata.bin", bytes.data(), headerCapacity, received))
        return readBootDataHeader(bytes.data(), received);
    return std::nullopt;
}

void FirmwareUpdater::writeImage(TftpClient& client, const FirmwareHeader& header)
{
    const std::vector<uint8_t> image = buildFirmwareImage(header, firmware_, firmwareLength_);
    reportProgress(State::UPLOAD_STARTED, 0, int32_t(image.size()));
    if (client.put(image.data(), uint32_t(image.size()), "app.bin"))
        reportProgress(State::DONE, -1, -1);
    else if (aborted_)
        reportProgress(State::ABORTED, -1, -1);
    else
        reportProgress(State::FAILED, imageNotWritten, -1);
}
