/*
 * Emulates USB devices for libusb under umockdev's preload. UsbEmulator owns a testbed, and Add
 * turns a UsbDeviceSpec into a umockdev record; when the node is to answer, Add first attaches
 * OnIoctl as the usbfs ioctl handler of its device node. OnIoctl keeps each device's State:
 * submitted URBs wait in pending_in or held_out, move to done when completed, and leave done only
 * when the submitting client reaps them. The test drives the other side through EmulatedUsbDevice
 * (supplying IN bytes, taking OUT bytes, holding writes, unplugging) under the same mutex as the
 * handler. ReexecUnderUmockdev must run before a UsbEmulator is built.
 */
#include "testing/usb_emulator.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace posnode::testing {

// One submitted URB. A URB belongs to the file descriptor (umockdev client)
// that submitted it: only that descriptor reaps or discards it, as with
// usbfs. The device is often open twice at once (a driver handle and a
// short-lived presence check), and libusb reaps on every open descriptor.
struct Urb {
  // Takes `data`; holds its own reference to `client`.
  Urb(UMockdevIoctlData* data, UMockdevIoctlClient* client)
      : data(data), client(static_cast<UMockdevIoctlClient*>(g_object_ref(client))) {}
  // Moving hands both references over and leaves the source null, so exactly one Urb releases
  // them.
  Urb(Urb&& other) noexcept
      : data(std::exchange(other.data, nullptr)),
        client(std::exchange(other.client, nullptr)),
        out(std::move(other.out)) {}
  Urb& operator=(Urb&& other) noexcept {
    if (this != &other) {
      Release();
      data = std::exchange(other.data, nullptr);
      client = std::exchange(other.client, nullptr);
      out = std::move(other.out);
    }
    return *this;
  }
  ~Urb() { Release(); }

  usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
  // Drops both references and nulls them, so a later Release or the destructor does nothing more.
  void Release() {
    if (data != nullptr) g_object_unref(data);
    if (client != nullptr) g_object_unref(client);
    data = nullptr;
    client = nullptr;
  }

  UMockdevIoctlData* data;
  UMockdevIoctlClient* client;
  std::string out;  // an OUT transfer's bytes, copied at submission
};

// Once Add returns, the fields from mu down are read and written only with mu held, by the handler
// and the test alike.
struct EmulatedUsbDevice::State {
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string syspath;
  std::string devnode;
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::mutex mu;
  // written gathers OUT bytes per endpoint until TakeWritten empties it; in holds IN chunks per
  // endpoint, each chunk answering one IN URB.
  std::map<int, std::string> written;         // by endpoint number
  std::map<int, std::deque<std::string>> in;  // by endpoint number
  std::list<Urb> pending_in;                  // submitted IN URBs waiting for bytes
  std::list<Urb> held_out;                    // OUT URBs not completed while held
  std::list<Urb> done;                        // completed URBs waiting to be reaped
  // A bitmask of claimed interfaces; only interface 0 is accepted, so only bit 0 is ever set.
  unsigned claimed = 0;
  bool hold_writes = false;
  bool unplugged = false;
  std::optional<std::array<uint8_t, 4>> status_answers;
  int status_in_endpoint = 2;
  // Counts OUT transfers made only of status requests, not the requests inside them.
  int status_requests = 0;
  bool single_byte_answers = false;
  std::string kernel_driver;  // the kernel driver that binds interface 0, if any
  bool driver_bound = false;
  int driver_binds = 0;

  // Takes an OUT transfer's bytes; mu held. Real-time status requests are
  // answered also where a job holds them among its bytes, as a printer does.
  void Received(int endpoint, const std::string& bytes) {
    // For a transfer 10 04 01 10 04 04, status_requests grows by one and written is untouched; for
    // 41 10 04 02 42, all five bytes go to written and the answer is the second status byte.
    const bool requests_alone = IsStatusRequests(bytes);
    if (requests_alone) {
      ++status_requests;
    } else {
      written[endpoint] += bytes;
    }
    if (!status_answers) return;
    std::string answer;
    // A match needs three bytes from i and then skips past them, so 10 04 01 10 04 04 yields two
    // answer bytes, from entries 0 and 3.
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
      const auto n = static_cast<uint8_t>(bytes[i + 2]);
      if (bytes[i] != 0x10 || bytes[i + 1] != 0x04 || n < 1 || n > 4) continue;
      answer.push_back(static_cast<char>((*status_answers)[n - 1]));
      i += 2;
    }
    if (answer.empty()) return;
    // Byte by byte, each answer byte is its own chunk and fills one IN URB; otherwise all answers
    // of this transfer arrive together in one URB.
    if (single_byte_answers) {
      for (char byte : answer) in[status_in_endpoint].push_back(std::string(1, byte));
    } else {
      in[status_in_endpoint].push_back(answer);
    }
    // An IN URB already waiting receives the answer at once.
    PumpIn();
  }

  static bool IsStatusRequests(const std::string& bytes) {
    // True only for a run of whole 10 04 n triples with n from 1 to 4; empty input is not one.
    if (bytes.empty() || bytes.size() % 3 != 0) return false;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      if (bytes[i] != 0x10 || bytes[i + 1] != 0x04 || bytes[i + 2] < 1 || bytes[i + 2] > 4) {
        return false;
      }
    }
    return true;
  }

  // The URB stays in done with its result until the same client reaps it.
  void Finish(Urb urb, int status, int actual) {
    urb.urb()->status = status;
    urb.urb()->actual_length = actual;
    done.push_back(std::move(urb));
  }

  // Answers pending IN URBs from supplied bytes; mu held. Writes only the
  // local copy of the buffer, which goes back to the client when reaped.
  void PumpIn() {
    // Oldest first, each pending IN URB takes at most one chunk from its endpoint's queue; a URB
    // whose queue is empty stays pending.
    for (auto it = pending_in.begin(); it != pending_in.end();) {
      usbdevfs_urb* urb = it->urb();
      // The low four bits are the endpoint number, so IN endpoint 0x82 reads queue 2, the key
      // SupplyIn uses too.
      auto& queue = in[urb->endpoint & 0x0f];
      if (queue.empty()) {
        ++it;
        continue;
      }
      std::string bytes = std::move(queue.front());
      queue.pop_front();
      // A chunk longer than the buffer is cut: from a 10-byte chunk into an 8-byte buffer, 8 bytes
      // arrive and the other 2 are dropped, not kept for the next URB.
      size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(urb->buffer_length));
      std::memcpy(urb->buffer, bytes.data(), n);
      Finish(std::move(*it), 0, static_cast<int>(n));
      it = pending_in.erase(it);
    }
  }

  // GET_DESCRIPTOR(STRING); anything else stalls.
  int ControlIn(const uint8_t* setup, uint8_t* data, int max) {
    // Only a standard device-to-host GET_DESCRIPTOR for a string (type 3 in wValue's high byte) is
    // answered; the index is wValue's low byte.
    if (setup[0] != 0x80 || setup[1] != 0x06 || setup[3] != 0x03) return -EPIPE;
    uint8_t d[256];
    int n;
    int index = setup[2];
    // Index 0 is the language list, holding the one language ID 0x0409, low byte first.
    if (index == 0) {
      d[2] = 0x09;
      d[3] = 0x04;
      n = 4;
    } else if (index == 1 || index == 2 || (index == 3 && !serial.empty())) {
      const std::string& s = index == 1 ? manufacturer : index == 2 ? product : serial;
      n = 2;
      // Each character takes two bytes, itself then zero; stopping at 254 keeps the length within
      // one byte, and "Hub" gives 2 + 6 = 8.
      for (char c : s) {
        if (n >= 254) break;
        d[n++] = static_cast<uint8_t>(c);
        d[n++] = 0;
      }
    } else {
      return -EPIPE;
    }
    d[0] = static_cast<uint8_t>(n);
    d[1] = 0x03;
    // Cut to the caller's buffer after its setup packet; the returned count becomes the actual
    // length.
    n = std::min(n, max);
    std::memcpy(data, d, static_cast<size_t>(n));
    return n;
  }
};

namespace {

// "Nothing to reap" a little later: the emulated node always looks ready,
// so an immediate EAGAIN would make libusb's event loop spin.
gboolean ReapAgainLater(gpointer client) {
  // Runs once from the timeout and drops the client reference OnIoctl took for it.
  umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient*>(client), -1, EAGAIN);
  g_object_unref(client);
  return G_SOURCE_REMOVE;
}

// Takes mu for the whole request and releases it before completing the client; every request is
// reported as handled here.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* e = static_cast<EmulatedUsbDevice::State*>(user);
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  long result = 0;
  int error = 0;
  std::unique_lock<std::mutex> lock(e->mu);
  // After unplugging only reaps go through, so completed URBs, including those Unplug ended, can
  // still be collected.
  if (e->unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
    lock.unlock();
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  // Every argument is read from the caller's memory, which may already be
  // gone (a process ending with a call in flight): such a call gets EFAULT.
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      if (d == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      *reinterpret_cast<guint32*>(d->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      if (d == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      unsigned i = *reinterpret_cast<unsigned*>(d->data);
      // Only interface 0 exists; claiming it while a kernel driver is bound fails with EBUSY, and
      // releasing never checks that it was claimed.
      if (i > 0) {
        result = -1;
        error = EINVAL;
      } else if (request == USBDEVFS_CLAIMINTERFACE && e->driver_bound) {
        result = -1;
        error = EBUSY;
      } else if (request == USBDEVFS_CLAIMINTERFACE) {
        e->claimed |= 1u;
      } else {
        e->claimed &= ~1u;
      }
      break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
      if (d == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      // Unbinds the kernel driver and claims interface 0 in one step, without looking at the
      // structure's other fields.
      unsigned i = reinterpret_cast<usbdevfs_disconnect_claim*>(d->data)->interface;
      if (i > 0) {
        result = -1;
        error = EINVAL;
      } else {
        e->driver_bound = false;
        e->claimed |= 1u;
      }
      break;
    }
    case USBDEVFS_SETINTERFACE: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
      if (d == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      auto* si = reinterpret_cast<usbdevfs_setinterface*>(d->data);
      // Accepts only alternate setting 0 of interface 0 and changes nothing.
      if (si->interface != 0 || si->altsetting != 0) {
        result = -1;
        error = EINVAL;
      }
      break;
    }
    case USBDEVFS_GETDRIVER: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      if (d == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      auto* get = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      // A claim outranks a bound driver, reading as usbfs; with neither, the answer is ENODATA.
      const char* name = get->interface != 0 ? nullptr
                         : (e->claimed & 1u) ? "usbfs"
                         : e->driver_bound   ? e->kernel_driver.c_str()
                                             : nullptr;
      if (name == nullptr) {
        result = -1;
        error = ENODATA;
      } else {
        // snprintf bounds the name to the driver field and always terminates it.
        std::snprintf(get->driver, sizeof get->driver, "%s", name);
      }
      break;
    }
    case USBDEVFS_IOCTL: {  // connect or disconnect the kernel driver, as usbfs does
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      if (d == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      auto* command = reinterpret_cast<usbdevfs_ioctl*>(d->data);
      // ENODATA stays the answer unless a case below succeeds, for instance DISCONNECT with no
      // driver bound or any other command code.
      result = -1;
      error = ENODATA;
      if (command->ifno != 0) {
        error = EINVAL;
      } else if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) &&
                 e->driver_bound) {
        e->driver_bound = false;
        result = 0;
      } else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        // CONNECT succeeds even with no kernel driver named, binding nothing; only an actual bind
        // counts toward KernelDriverBinds.
        if (e->claimed & 1u) {
          error = EBUSY;
        } else {
          if (!e->driver_bound && !e->kernel_driver.empty()) {
            e->driver_bound = true;
            ++e->driver_binds;
          }
          result = 0;
        }
      }
      break;
    }
    // Accepted and ignored: no halt or reset state is kept.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      break;
    case USBDEVFS_SUBMITURB: {
      // The Urb owns the resolved data and a client reference from here on, so every early exit
      // below releases both.
      Urb submitted(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr), client);
      if (submitted.data == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      usbdevfs_urb* urb = submitted.urb();
      // A zero-length transfer has no buffer to resolve.
      g_autoptr(UMockdevIoctlData) buf =
          urb->buffer_length > 0
              ? umockdev_ioctl_data_resolve(submitted.data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                            static_cast<gsize>(urb->buffer_length), nullptr)
              : nullptr;
      // A zero-length URB leaves buf null, which the later steps check before reading it.
      if (urb->buffer_length > 0 && buf == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      int endpoint = urb->endpoint & 0x0f;
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control buffer starts with the 8-byte setup packet and the data follows; a
        // host-to-device setup or a buffer under 8 bytes stalls with -EPIPE.
        int n = urb->buffer_length >= 8 && buf != nullptr && (buf->data[0] & 0x80)
                    ? e->ControlIn(buf->data, buf->data + 8, urb->buffer_length - 8)
                    : -EPIPE;
        e->Finish(std::move(submitted), n < 0 ? n : 0, n < 0 ? 0 : n);
      } else if (urb->type != USBDEVFS_URB_TYPE_BULK && urb->type != USBDEVFS_URB_TYPE_INTERRUPT) {
        // Any other transfer type, isochronous among them, is refused with EINVAL.
        submitted.Release();
        result = -1;
        error = EINVAL;
      } else if (urb->endpoint & 0x80) {
        // Bit 7 of the endpoint marks IN; the URB waits for bytes, and PumpIn answers it at once
        // if some are queued already.
        e->pending_in.push_back(std::move(submitted));
        e->PumpIn();
      } else {
        // buf is freed when this case ends, so the URB keeps its own copy of the bytes for a later
        // HoldWrites(false).
        if (buf != nullptr) {
          submitted.out.assign(reinterpret_cast<const char*>(buf->data),
                               static_cast<size_t>(urb->buffer_length));
        }
        // A printer that takes no more of a job still takes real-time requests.
        if (e->hold_writes && !EmulatedUsbDevice::State::IsStatusRequests(submitted.out)) {
          // Held URBs keep their submission order, and HoldWrites(false) delivers them in it.
          e->held_out.push_back(std::move(submitted));
        } else {
          e->Received(endpoint, submitted.out);
          // An accepted OUT transfer always reports its whole length as sent.
          e->Finish(std::move(submitted), 0, urb->buffer_length);
        }
      }
      break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // The first completed URB of this client, so a client reaps its own URBs in completion order
      // and never another descriptor's.
      auto mine = std::find_if(e->done.begin(), e->done.end(),
                               [client](const Urb& urb) { return urb.client == client; });
      if (mine == e->done.end()) {
        // Nothing in flight for this client: nothing will come to reap,
        // and libusb asks again after each URB it reaps until it hears so.
        auto in_flight = [client](const std::list<Urb>& urbs) {
          return std::any_of(urbs.begin(), urbs.end(),
                             [client](const Urb& urb) { return urb.client == client; });
        };
        if (e->unplugged) {
          result = -1;
          error = ENODEV;
        } else if (in_flight(e->pending_in) || in_flight(e->held_out)) {
          // URBs still in flight: EAGAIN is sent 2 ms later from the thread-default main context,
          // and ReapAgainLater drops the client reference taken here.
          GSource* source = g_timeout_source_new(2);
          g_source_set_callback(source, ReapAgainLater, g_object_ref(client), nullptr);
          g_source_attach(source, g_main_context_get_thread_default());
          g_source_unref(source);
          return TRUE;
        } else {
          result = -1;
          error = EAGAIN;
        }
        break;
      }
      Urb reaped = std::move(*mine);
      e->done.erase(mine);
      g_autoptr(UMockdevIoctlData) ptr =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
      if (ptr == nullptr) {
        result = -1;
        error = EFAULT;
        break;
      }
      umockdev_ioctl_data_set_ptr(ptr, 0, reaped.data);  // ptr holds what it needs
      // The references go only after set_ptr has linked the URB data to the caller's slot.
      reaped.Release();
      break;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the caller's URB pointer itself, compared with the client address each URB
      // was resolved from.
      gulong address = reinterpret_cast<gulong>(*reinterpret_cast<gpointer*>(arg->data));
      result = -1;
      error = EINVAL;
      // Only URBs still pending or held can be discarded; one found completes with -ENOENT and
      // must still be reaped, and an unknown or completed URB gives EINVAL.
      for (auto* list : {&e->pending_in, &e->held_out}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const Urb& urb) {
          return urb.client == client && urb.data->client_addr == address;
        });
        if (it != list->end()) {
          e->Finish(std::move(*it), -ENOENT, 0);
          list->erase(it);
          result = 0;
          error = 0;
          break;
        }
      }
      break;
    }
    default:
      // Unhandled requests are logged with the device node and fail with ENOTTY.
      std::fprintf(stderr, "[usb emulator %s] unhandled ioctl 0x%lx\n", e->devnode.c_str(),
                   request);
      result = -1;
      error = ENOTTY;
  }
  lock.unlock();
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

// Two lowercase hex digits per byte: 12 01 becomes "1201".
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Vendor and product go low byte first at offsets 8 and 10, where Add reads them back, so vendor
// 0x1234 is stored as 34 12.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t max_packet0,
                                      uint8_t device_class = 0) {
  // clang-format off
  return {0x12, 0x01, 0x00, 0x02, device_class, 0x00, 0x00, max_packet0,
          static_cast<uint8_t>(vendor & 0xff), static_cast<uint8_t>(vendor >> 8),
          static_cast<uint8_t>(product & 0xff), static_cast<uint8_t>(product >> 8),
          0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
  // clang-format on
}

}  // namespace

// Only this factory passes a node mode and kPrinterReady; the other factories leave those fields
// at UsbDeviceSpec's defaults.
UsbDeviceSpec UsbDeviceSpec::ReceiptPrinter(uint16_t vendor, uint16_t product_id, int address,
                                            const std::string& port) {
  return {1,
          address,
          port,
          DeviceDescriptor(vendor, product_id, 0x40),
          {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x32, 0x09, 0x04,
           0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00, 0x07, 0x05, 0x01, 0x02,
           0x40, 0x00, 0x00, 0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00},
          "Emulated",
          "Receipt Printer",
          UsbDeviceSpec::Node::kAnswers,
          kPrinterReady};
}

UsbDeviceSpec UsbDeviceSpec::CashDrawer(uint16_t vendor, uint16_t product_id, int address,
                                        const std::string& port) {
  return {1,
          address,
          port,
          DeviceDescriptor(vendor, product_id, 0x08),
          {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
           0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03,
           0x08, 0x00, 0x0a, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00},
          "Emulated",
          "Cash Drawer"};
}

// Device class 0x09 is the USB hub class.
UsbDeviceSpec UsbDeviceSpec::Hub(uint16_t vendor, uint16_t product_id, int address,
                                 const std::string& port) {
  return {1,
          address,
          port,
          DeviceDescriptor(vendor, product_id, 0x40, 0x09),
          {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00, 0x00,
           0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0c},
          "Emulated",
          "Hub"};
}

UsbDeviceSpec UsbDeviceSpec::InputOnly(uint16_t vendor, uint16_t product_id, int address,
                                       const std::string& port) {
  return {1,
          address,
          port,
          DeviceDescriptor(vendor, product_id, 0x08),
          {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00,
           0x01, 0xff, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a},
          "Emulated",
          "Input Only"};
}

// A name not in the table gives nullopt; with no answers set, Received queues nothing, so status
// requests go unanswered though still counted.
std::optional<std::array<uint8_t, 4>> EmulatedPrinterAnswers(const std::string& state) {
  // As an Epson TM printer reports each: printer status (bit 3 offline),
  // offline cause (bit 2 cover open, 5 stopped by paper end, 6 error),
  // error cause (bit 5 unrecoverable), paper roll sensor (bits 2-3 near
  // end, 5-6 end); bits 1 and 4 always set.
  static const std::map<std::string, std::array<uint8_t, 4>> kAnswers = {
      {"ready", {0x12, 0x12, 0x12, 0x12}},
      {"paper-near-end", {0x12, 0x12, 0x12, 0x1e}},
      {"paper-end", {0x1a, 0x32, 0x12, 0x7e}},
      {"cover-open", {0x1a, 0x16, 0x12, 0x12}},
      {"offline", {0x1a, 0x12, 0x12, 0x12}},
      {"error", {0x1a, 0x52, 0x32, 0x12}},
      {"garbage", {0xff, 0x00, 0xff, 0x00}},
  };
  auto it = kAnswers.find(state);
  if (it == kAnswers.end()) return std::nullopt;
  return it->second;
}

EmulatedUsbDevice::EmulatedUsbDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The handler reference dropped here is the one Add created; the State goes afterwards with
// state_.
EmulatedUsbDevice::~EmulatedUsbDevice() {
  if (state_->handler != nullptr) g_object_unref(state_->handler);
}

std::string EmulatedUsbDevice::TakeWritten(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns every byte written to the endpoint since the last call and empties it; the direction
  // bit is ignored.
  return std::exchange(state_->written[endpoint & 0x0f], std::string());
}

void EmulatedUsbDevice::SupplyIn(uint8_t endpoint, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Each call queues one chunk for one IN URB: two calls of 4 bytes reach an 8-byte URB as two
  // 4-byte transfers.
  state_->in[endpoint & 0x0f].push_back(bytes);
  state_->PumpIn();
}

void EmulatedUsbDevice::HoldWrites(bool hold) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hold_writes = hold;
  if (hold) return;
  // Each held URB goes through Received in submission order, so written bytes and status answers
  // come out as if never held.
  for (Urb& urb : state_->held_out) {  // the device takes them now
    int length = urb.urb()->buffer_length;
    state_->Received(urb.urb()->endpoint & 0x0f, urb.out);
    state_->Finish(std::move(urb), 0, length);
  }
  state_->held_out.clear();
}

void EmulatedUsbDevice::BindKernelDriver(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->kernel_driver = name;
  state_->driver_bound = true;
}

std::string EmulatedUsbDevice::KernelDriver() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Empty while no driver is bound, even if one was named before.
  return state_->driver_bound ? state_->kernel_driver : std::string();
}

int EmulatedUsbDevice::KernelDriverBinds() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->driver_binds;
}

int EmulatedUsbDevice::HeldWrites() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->held_out.size());
}

bool EmulatedUsbDevice::InterfaceClaimed() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->claimed != 0;
}

void EmulatedUsbDevice::AnswerStatusRequests(std::optional<std::array<uint8_t, 4>> answers) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // nullopt stops the answers; requests made only of status requests are still counted.
  state_->status_answers = answers;
}

void EmulatedUsbDevice::AnswerByteByByte(bool single) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->single_byte_answers = single;
}

int EmulatedUsbDevice::StatusRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->status_requests;
}

void EmulatedUsbDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A second call does nothing; URBs in flight complete with -ESHUTDOWN so clients can still
    // reap them.
    if (state_->unplugged) return;
    state_->unplugged = true;
    for (auto* list : {&state_->pending_in, &state_->held_out}) {
      for (Urb& urb : *list) state_->Finish(std::move(urb), -ESHUTDOWN, 0);
      list->clear();
    }
  }
  // The uevent first: without it libusb keeps listing the device.
  umockdev_testbed_uevent(state_->testbed, state_->syspath.c_str(), "remove");
  // Both testbed calls run without mu held.
  umockdev_testbed_remove_device(state_->testbed, state_->syspath.c_str());
}

UsbEmulator::UsbEmulator() {
  testbed_ = umockdev_testbed_new();
  // Throws unless ReexecUnderUmockdev has already put the preload in place.
  if (!umockdev_in_mock_environment()) {
    throw std::runtime_error("not running under umockdev's preload");
  }
}

UsbEmulator::~UsbEmulator() {
  // Devices go first, dropping their ioctl handlers while the testbed they attach to still exists.
  devices_.clear();
  g_object_unref(static_cast<UMockdevTestbed*>(testbed_));
}

EmulatedUsbDevice& UsbEmulator::Add(const UsbDeviceSpec& wanted) {
  auto state = std::make_unique<EmulatedUsbDevice::State>();
  auto* testbed = static_cast<UMockdevTestbed*>(testbed_);
  state->testbed = testbed;
  state->manufacturer = wanted.manufacturer;
  state->product = wanted.product;
  state->serial = wanted.serial;
  state->status_answers = wanted.status_answers;
  // Kept as a bare endpoint number, the form the in queues are keyed by.
  state->status_in_endpoint = wanted.status_in_endpoint & 0x0f;
  char devnode[64];
  // Bus 1, address 5 gives /dev/bus/usb/001/005.
  std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", wanted.bus, wanted.address);
  state->devnode = devnode;
  // A sysfs path under a fixed controller; "+ 4" below drops "/sys" for the P: line.
  state->syspath =
      "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(wanted.bus) + "/" + wanted.port;
  GError* error = nullptr;
  if (wanted.node == UsbDeviceSpec::Node::kAnswers) {
    // The handler first, so that the node answers as soon as it appears.
    state->handler = umockdev_ioctl_base_new();
    // The State is the handler's user data, so it must live as long as the handler;
    // EmulatedUsbDevice owns both.
    g_signal_connect(state->handler, "handle-ioctl", G_CALLBACK(OnIoctl), state.get());
    if (!umockdev_testbed_attach_ioctl(testbed, devnode, state->handler, &error)) {
      throw std::runtime_error(std::string("attach_ioctl: ") + error->message);
    }
  }
  std::vector<uint8_t> d = wanted.device_descriptor;
  if (!wanted.serial.empty()) d[16] = 3;  // iSerialNumber
  // Read back from the descriptor low byte first, so the udev record agrees with the descriptors.
  unsigned vendor = d[8] | d[9] << 8, product = d[10] | d[11] << 8, release = d[12] | d[13] << 8;
  char head[1024];
  // A umockdev record: P the device path, N the node, E udev properties, A sysfs attributes (each
  // value ending in an escaped newline), and H the descriptors attribute, whose hex is appended
  // after this head.
  std::snprintf(
      head, sizeof head,
      "P: %s\nN: bus/usb/%03d/%03d\n"
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: DEVNAME=/dev/bus/usb/%03d/%03d\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n"
      "E: PRODUCT=%x/%x/%x\n"
      "A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\n"
      "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: manufacturer=%s\\n\nA: product=%s\\n\n"
      "%s%s%s"
      "H: descriptors=",
      state->syspath.c_str() + 4, wanted.bus, wanted.address, wanted.bus, wanted.address,
      wanted.bus, wanted.address, vendor, product, release, wanted.bus, wanted.address, vendor,
      product, wanted.manufacturer.c_str(), wanted.product.c_str(),
      wanted.serial.empty() ? "" : "A: serial=", wanted.serial.c_str(),
      wanted.serial.empty() ? "" : "\\n\n");
  // The descriptors attribute holds the device descriptor followed by the configuration
  // descriptor.
  std::string description = head + Hex(d) + Hex(wanted.config_descriptor) + "\n";
  if (wanted.node != UsbDeviceSpec::Node::kAnswers) {
    // No device node from the testbed.
    size_t node = description.find("\nN: ");
    // Removes the whole N: line, from the N through its newline.
    description.erase(node + 1, description.find('\n', node + 1) - node);
  }
  if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
    throw std::runtime_error(std::string("add_from_string: ") + error->message);
  }
  if (wanted.node == UsbDeviceSpec::Node::kRefuses) {
    // A directory where the node should be: opening it for writing fails.
    gchar* root = umockdev_testbed_get_root_dir(testbed);  // a copy, ours to free
    std::string path = std::string(root) + devnode;
    g_free(root);
    if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
      throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  // Devices are held by pointer, so the returned reference stays valid when later Adds grow the
  // vector.
  devices_.push_back(std::unique_ptr<EmulatedUsbDevice>(new EmulatedUsbDevice(std::move(state))));
  return *devices_.back();
}

void ReexecUnderUmockdev(int /*argc*/, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  // Already preloaded means this is the re-executed run, so the test simply continues.
  if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) return;
  std::string value = "libumockdev-preload.so.0";
  // Any existing preloads are kept, with umockdev's library appended after them.
  if (preload != nullptr && *preload != '\0') value = std::string(preload) + ":" + value;
  ::setenv("LD_PRELOAD", value.c_str(), 1);
  // AddressSanitizer wants its runtime first in the library list; the
  // preload comes first instead, which is harmless here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr ? std::string(asan) + ":" : std::string();
  ::setenv("ASAN_OPTIONS", (asan_options + "verify_asan_link_order=0").c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // execv returns only on failure, and the test then exits rather than run without the preload.
  std::perror("execv");
  std::exit(77);
}

}  // namespace posnode::testing
