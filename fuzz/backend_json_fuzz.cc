// The backend's answers on any bytes: the first byte picks the operation
// and the status, the rest is the JSON body. A result or an error, never a
// crash.
#include <cstdint>
#include <string>

#include "apispec_v2/client.h"

using namespace posnode::apispec_v2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 201, 400, 503};
  HttpResponse answer;
  answer.status_code = kStatuses[data[0] & 3];
  answer.status = std::to_string(answer.status_code);
  if ((data[0] & 0x40) == 0) answer.headers.emplace_back("Content-Type", "application/json");
  answer.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  switch ((data[0] >> 2) & 7) {
    case 0:
      (void)ParsePostPosnodesResponse(answer);
      break;
    case 1:
      (void)ParsePostPosnodesTokenResponse(answer);
      break;
    case 2:
      (void)ParsePutPosnodesPeripheralsDetailsResponse(answer);
      break;
    case 3:
      (void)ParseGetHealthResponse(answer);
      break;
    default:
      (void)DecodePosnodePeripheralResponseSchema(answer.body);
      break;
  }
  return 0;
}
