#include "comm/framing/transceiver.h"

#include "base/log.h"

// The transceivers log under this module; the base itself writes no line.
ZARVO_LOG_MODULE(TRANSCEIVE);
