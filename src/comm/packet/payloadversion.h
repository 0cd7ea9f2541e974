// The VERSION payload: the sending program's role and semantic version.
#pragma once

#include "comm/packet/payload.h"
#include "util/program_version.h"

namespace zarvo {

class PayloadVersion : public Payload
{
public:
    explicit PayloadVersion(const ProgramVersion& version);
    // A body without the patch number gives patch 0.
    explicit PayloadVersion(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getVersion(ProgramVersion& version) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    ProgramVersion version_;
};

} // namespace zarvo
