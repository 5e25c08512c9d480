/* com0com's driver as the end-to-end tests under Wine need it: a kernel driver that Wine's winedevice
 * loads, with the B side CNCB<n> of every pair number the tests may claim (100-255). Each B side is a
 * serial device whose far end, the A side, is a Linux file the test prepared: the prefix's device link
 * cncbwire<n> (a pseudo-terminal, tests/support/wine_pairs.py). Bytes written to CNCB<n> go to that file
 * and what is read from it arrives at CNCB<n>, with the driver's status escapes
 * (IOCTL_SERIAL_LSRMST_INSERT) as the tunnel asks for them. The A side counts as open all the time, at
 * 9600 8N1: its own opens and settings stay on the Linux side.
 * C, not C++: MinGW's kernel headers do not compile as C++. */
#include <ntddk.h>
#include <ntddser.h>

#define FIRST_PAIR 100
#define LAST_PAIR 255
#define QUEUE_BYTES (64 * 1024) /* received bytes waiting for the B side's reads */
#define WIRE_CHUNK 1024         /* one read of the wire; escaped it takes up to twice the room */
#define WIRE_POLL_MS 20         /* how long one read of the wire waits for a byte; bounds the stop too */
#define IDLE_LSR 0x60
#define MST_OPEN 0xF0     /* CTS, DSR, RI and DCD: the A side is open */
#define CAPS 0x01000303UL /* LSR, MST, baud rate, line control, current state */
#define RETURN_STATE 0x01000000UL
#define INSERT_LSR 0x1UL
#define INSERT_MST 0x2UL
#define INSERT_RBR 0x100UL
#define INSERT_RLC 0x200UL
#define ESC_LSR_NODATA 2
#define ESC_MST 3
#define ESC_RBR 16
#define ESC_RLC 17
#define POOL_TAG 0x57633063 /* "c0cW" */

static const UCHAR signature[4] = {0x63, 0x30, 0x63, 0x00};

typedef struct Port {
  KSPIN_LOCK lock;
  int number;
  BOOLEAN open;
  PFILE_OBJECT owner;     /* the open that has the port: Wine opens a device even when its driver refuses */
  BOOLEAN reading;        /* the reader thread runs */
  HANDLE wireIn, wireOut; /* two handles, so a write never waits behind the reader's pending read */
  KEVENT readerDone;
  volatile LONG stop;
  UCHAR* queue;
  ULONG head, count;
  UCHAR escape;           /* 0: no status escapes */
  ULONG waitMask, events; /* the mask of WaitCommEvent, and what happened while nobody waited */
  PIRP wait;
  SERIAL_BAUD_RATE baud;
  SERIAL_LINE_CONTROL line;
  SERIAL_HANDFLOW handflow;
  SERIAL_CHARS chars;
  SERIAL_TIMEOUTS timeouts;
} Port;

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static void SleepMs(LONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

/* Under the lock: takes the pending wait when `happened` is one of its events; the caller completes it. */
static PIRP TakeWaitFor(Port* port, ULONG happened) {
  PIRP irp;
  port->events |= happened & port->waitMask;
  if (!port->wait || !port->events) return NULL;
  irp = port->wait;
  port->wait = NULL;
  *(ULONG*)irp->AssociatedIrp.SystemBuffer = port->events;
  port->events = 0;
  return irp;
}

/* Reads the wire and queues what came, escaped as asked, until the B side closes. */
static VOID NTAPI ReadWire(PVOID context) {
  Port* port = context;
  UCHAR data[WIRE_CHUNK];
  UCHAR escaped[WIRE_CHUNK * 2];
  while (!port->stop) {
    IO_STATUS_BLOCK io;
    KIRQL irql;
    NTSTATUS status;
    BOOLEAN room;
    ULONG i, n = 0;
    PIRP wait;
    KeAcquireSpinLock(&port->lock, &irql);
    room = QUEUE_BYTES - port->count >= sizeof escaped;
    KeReleaseSpinLock(&port->lock, irql);
    if (!room) { /* the tunnel reads slower than the wire delivers: the rest waits in the wire */
      SleepMs(5);
      continue;
    }
    RtlZeroMemory(&io, sizeof io);
    status = ZwReadFile(port->wireIn, NULL, NULL, NULL, &io, data, sizeof data, NULL, NULL);
    if (!NT_SUCCESS(status)) {
      SleepMs(WIRE_POLL_MS);
      continue;
    }
    if (io.Information == 0) continue;
    KeAcquireSpinLock(&port->lock, &irql);
    for (i = 0; i < io.Information; ++i) {
      escaped[n++] = data[i];
      if (port->escape && data[i] == port->escape) escaped[n++] = SERIAL_LSRMST_ESCAPE;
    }
    for (i = 0; i < n; ++i) port->queue[(port->head + port->count + i) % QUEUE_BYTES] = escaped[i];
    port->count += n;
    wait = TakeWaitFor(port, SERIAL_EV_RXCHAR);
    KeReleaseSpinLock(&port->lock, irql);
    if (wait) Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
  }
  KeSetEvent(&port->readerDone, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

/* "\Device\OrvWineCncb<n>", "\DosDevices\CNCB<n>" and the like into `buffer`. */
static void NameOf(UNICODE_STRING* name, WCHAR* buffer, USHORT bytes, PCWSTR prefix, int number) {
  UNICODE_STRING start, text;
  WCHAR digits[16];
  RtlInitEmptyUnicodeString(name, buffer, bytes);
  RtlInitUnicodeString(&start, prefix);
  RtlAppendUnicodeStringToString(name, &start);
  RtlInitEmptyUnicodeString(&text, digits, sizeof digits);
  RtlIntegerToUnicodeString((ULONG)number, 10, &text);
  RtlAppendUnicodeStringToString(name, &text);
}

/* Opens the A side: the prefix's device link cncbwire<n>, which the test points at its pseudo-terminal. */
static NTSTATUS OpenWire(Port* port, HANDLE* handle, ACCESS_MASK access) {
  WCHAR buffer[64];
  UNICODE_STRING wire;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io;
  NTSTATUS status;
  NameOf(&wire, buffer, sizeof buffer, L"\\??\\cncbwire", port->number);
  InitializeObjectAttributes(&attributes, &wire, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
  RtlZeroMemory(&io, sizeof io);
  status = ZwCreateFile(handle, access | SYNCHRONIZE, &attributes, &io, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
  if (!NT_SUCCESS(status)) *handle = NULL;
  return status;
}

/* Stops the reader and closes the wire; FALSE when the reader did not end in time. */
static BOOLEAN CloseWire(Port* port) {
  if (port->reading) {
    LARGE_INTEGER limit;
    limit.QuadPart = -10000LL * 2000;
    port->stop = 1;
    if (KeWaitForSingleObject(&port->readerDone, Executive, KernelMode, FALSE, &limit) != STATUS_SUCCESS) return FALSE;
    port->reading = FALSE;
  }
  if (port->wireIn) ZwClose(port->wireIn);
  if (port->wireOut) ZwClose(port->wireOut);
  port->wireIn = port->wireOut = NULL;
  return TRUE;
}

static NTSTATUS Create(Port* port, PFILE_OBJECT file) {
  NTSTATUS status;
  HANDLE thread = NULL;
  if (port->open) return STATUS_ACCESS_DENIED; /* one opener at a time, as a COM port */
  status = OpenWire(port, &port->wireIn, GENERIC_READ);
  if (NT_SUCCESS(status)) status = OpenWire(port, &port->wireOut, GENERIC_WRITE);
  if (NT_SUCCESS(status)) {
    /* A read of the wire returns what came within WIRE_POLL_MS, so the reader sees its stop request. */
    SERIAL_TIMEOUTS poll;
    IO_STATUS_BLOCK io;
    RtlZeroMemory(&poll, sizeof poll);
    RtlZeroMemory(&io, sizeof io);
    poll.ReadIntervalTimeout = MAXULONG;
    poll.ReadTotalTimeoutMultiplier = MAXULONG;
    poll.ReadTotalTimeoutConstant = WIRE_POLL_MS;
    status = ZwDeviceIoControlFile(port->wireIn, NULL, NULL, NULL, &io, IOCTL_SERIAL_SET_TIMEOUTS, &poll, sizeof poll,
                                   NULL, 0);
  }
  if (NT_SUCCESS(status)) {
    port->queue = ExAllocatePoolWithTag(NonPagedPool, QUEUE_BYTES, POOL_TAG);
    if (!port->queue) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  port->head = port->count = 0;
  port->escape = 0;
  port->waitMask = port->events = 0;
  port->stop = 0;
  KeClearEvent(&port->readerDone);
  if (NT_SUCCESS(status)) status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, ReadWire, port);
  if (NT_SUCCESS(status)) {
    ZwClose(thread);
    port->reading = TRUE;
    port->open = TRUE;
    port->owner = file;
    return STATUS_SUCCESS;
  }
  CloseWire(port);
  if (port->queue) ExFreePoolWithTag(port->queue, POOL_TAG);
  port->queue = NULL;
  /* Without its wire the pair is not there, as a port whose device is missing. */
  return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_OBJECT_NAME_NOT_FOUND;
}

static void Cleanup(Port* port) {
  KIRQL irql;
  PIRP wait;
  if (!port->open) return;
  KeAcquireSpinLock(&port->lock, &irql);
  wait = port->wait;
  port->wait = NULL;
  KeReleaseSpinLock(&port->lock, irql);
  if (wait) Complete(wait, STATUS_CANCELLED, 0);
  if (!CloseWire(port)) return; /* a reader that does not end keeps the port taken, not freed under it */
  ExFreePoolWithTag(port->queue, POOL_TAG);
  port->queue = NULL;
  port->open = FALSE;
  port->owner = NULL;
}

/* The port's time-outs say "return at once with what is waiting"; that is the only kind served here. */
static NTSTATUS Read(Port* port, PIRP irp, ULONG length) {
  UCHAR* out = irp->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  ULONG i, n;
  KeAcquireSpinLock(&port->lock, &irql);
  n = length < port->count ? length : port->count;
  for (i = 0; i < n; ++i) out[i] = port->queue[(port->head + i) % QUEUE_BYTES];
  port->head = (port->head + n) % QUEUE_BYTES;
  port->count -= n;
  KeReleaseSpinLock(&port->lock, irql);
  return Complete(irp, STATUS_SUCCESS, n);
}

/* Waits for the wire to take it all: its far end, the test, always reads. */
static NTSTATUS Write(Port* port, PIRP irp, ULONG length) {
  IO_STATUS_BLOCK io;
  NTSTATUS status;
  RtlZeroMemory(&io, sizeof io);
  status = ZwWriteFile(port->wireOut, NULL, NULL, NULL, &io, irp->AssociatedIrp.SystemBuffer, length, NULL, NULL);
  return Complete(irp, NT_SUCCESS(status) ? STATUS_SUCCESS : status, NT_SUCCESS(status) ? io.Information : 0);
}

static void PutEscape(UCHAR* state, ULONG* n, const UCHAR* bytes, ULONG count) {
  ULONG i;
  for (i = 0; i < count; ++i) state[(*n)++] = bytes[i];
}

/* The status insertion request: a capability query, or the escape byte and options with the current
 * state as escapes in the reply. */
static NTSTATUS InsertRequest(Port* port, PIRP irp, ULONG inSize, ULONG outSize) {
  UCHAR* buffer = irp->AssociatedIrp.SystemBuffer;
  UCHAR first, state[17];
  ULONG options, n = 0;
  KIRQL irql;
  int i;
  if (inSize != 9 || RtlCompareMemory(buffer + 1, signature, 4) != 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  first = buffer[0];
  options = buffer[5] | (ULONG)buffer[6] << 8 | (ULONG)buffer[7] << 16 | (ULONG)buffer[8] << 24;
  if (first == 0 && options == MAXULONG) {
    if (outSize < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(buffer, signature, 4);
    for (i = 0; i < 4; ++i) buffer[4 + i] = (UCHAR)(CAPS >> (8 * i));
    return Complete(irp, STATUS_SUCCESS, 8);
  }
  if (options & ~CAPS) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (first && (options & RETURN_STATE)) {
    const UCHAR lsr[] = {first, ESC_LSR_NODATA, IDLE_LSR};
    const UCHAR mst[] = {first, ESC_MST, MST_OPEN};
    const UCHAR rlc[] = {first, ESC_RLC, 8, 0, 0}; /* the A side's 8N1 */
    UCHAR rbr[6] = {first, ESC_RBR};
    for (i = 0; i < 4; ++i) rbr[2 + i] = (UCHAR)(port->baud.BaudRate >> (8 * i));
    if (options & INSERT_LSR) PutEscape(state, &n, lsr, sizeof lsr);
    if (options & INSERT_MST) PutEscape(state, &n, mst, sizeof mst);
    if (options & INSERT_RBR) PutEscape(state, &n, rbr, sizeof rbr);
    if (options & INSERT_RLC) PutEscape(state, &n, rlc, sizeof rlc);
    if (outSize < n) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  KeAcquireSpinLock(&port->lock, &irql);
  port->escape = first;
  KeReleaseSpinLock(&port->lock, irql);
  RtlCopyMemory(buffer, state, n);
  return Complete(irp, STATUS_SUCCESS, n);
}

/* Copies a setting into the request's buffer (get) or from it (set). */
static NTSTATUS Setting(PIRP irp, void* value, ULONG size, BOOLEAN set, ULONG inSize, ULONG outSize) {
  if (set) {
    if (inSize < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(value, irp->AssociatedIrp.SystemBuffer, size);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  if (outSize < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, value, size);
  return Complete(irp, STATUS_SUCCESS, size);
}

static NTSTATUS Control(Port* port, PIRP irp, ULONG code, ULONG inSize, ULONG outSize) {
  ULONG* buffer = irp->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  PIRP wait;
  switch (code) {
    case IOCTL_SERIAL_LSRMST_INSERT:
      return InsertRequest(port, irp, inSize, outSize);
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_GET_BAUD_RATE:
      return Setting(irp, &port->baud, sizeof port->baud, code == IOCTL_SERIAL_SET_BAUD_RATE, inSize, outSize);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      return Setting(irp, &port->line, sizeof port->line, code == IOCTL_SERIAL_SET_LINE_CONTROL, inSize, outSize);
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_GET_HANDFLOW:
      return Setting(irp, &port->handflow, sizeof port->handflow, code == IOCTL_SERIAL_SET_HANDFLOW, inSize, outSize);
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_GET_CHARS:
      return Setting(irp, &port->chars, sizeof port->chars, code == IOCTL_SERIAL_SET_CHARS, inSize, outSize);
    case IOCTL_SERIAL_SET_TIMEOUTS:
    case IOCTL_SERIAL_GET_TIMEOUTS:
      return Setting(irp, &port->timeouts, sizeof port->timeouts, code == IOCTL_SERIAL_SET_TIMEOUTS, inSize, outSize);
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
      ULONG status = MST_OPEN;
      return Setting(irp, &status, sizeof status, FALSE, inSize, outSize);
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      SERIAL_STATUS status;
      RtlZeroMemory(&status, sizeof status);
      KeAcquireSpinLock(&port->lock, &irql);
      status.AmountInInQueue = port->count;
      KeReleaseSpinLock(&port->lock, irql);
      return Setting(irp, &status, sizeof status, FALSE, inSize, outSize);
    }
    case IOCTL_SERIAL_PURGE:
      if (inSize < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (*buffer & SERIAL_PURGE_RXCLEAR) {
        KeAcquireSpinLock(&port->lock, &irql);
        port->head = port->count = 0;
        KeReleaseSpinLock(&port->lock, irql);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_GET_WAIT_MASK:
      return Setting(irp, &port->waitMask, sizeof port->waitMask, FALSE, inSize, outSize);
    case IOCTL_SERIAL_SET_WAIT_MASK:
      if (inSize < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      /* A new mask ends the pending wait with no event, as a serial driver does. */
      KeAcquireSpinLock(&port->lock, &irql);
      port->waitMask = *buffer;
      port->events = 0;
      wait = port->wait;
      port->wait = NULL;
      KeReleaseSpinLock(&port->lock, irql);
      if (wait) {
        *(ULONG*)wait->AssociatedIrp.SystemBuffer = 0;
        Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_WAIT_ON_MASK:
      if (outSize < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      KeAcquireSpinLock(&port->lock, &irql);
      if (port->wait || !port->waitMask) {
        KeReleaseSpinLock(&port->lock, irql);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      /* Pending until an event comes, the mask changes or the handle closes (a cancel is not served). */
      IoMarkIrpPending(irp);
      port->wait = irp;
      wait = TakeWaitFor(port, 0);
      KeReleaseSpinLock(&port->lock, irql);
      if (wait) Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
      return STATUS_PENDING;
    default:
      return Complete(irp, STATUS_NOT_SUPPORTED, 0);
  }
}

static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Port* port = device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_CREATE) return Complete(irp, Create(port, stack->FileObject), 0);
  /* A refused open still gets a handle under Wine: it is served nothing and closes nothing. */
  if (!port->open || stack->FileObject != port->owner)
    return Complete(irp, stack->MajorFunction == IRP_MJ_CLOSE ? STATUS_SUCCESS : STATUS_ACCESS_DENIED, 0);
  switch (stack->MajorFunction) {
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: /* Wine sends no cleanup request, only this one */
      Cleanup(port);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ:
      return Read(port, irp, stack->Parameters.Read.Length);
    case IRP_MJ_WRITE:
      return Write(port, irp, stack->Parameters.Write.Length);
    case IRP_MJ_DEVICE_CONTROL:
      return Control(port, irp, stack->Parameters.DeviceIoControl.IoControlCode,
                     stack->Parameters.DeviceIoControl.InputBufferLength,
                     stack->Parameters.DeviceIoControl.OutputBufferLength);
    default:
      return Complete(irp, STATUS_NOT_SUPPORTED, 0);
  }
}

/* Wine stops the driver when the prefix's server ends; without an unload routine that stop waits. */
static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT device, next;
  for (device = driver->DeviceObject; device; device = next) {
    Port* port = device->DeviceExtension;
    WCHAR linkBuffer[64];
    UNICODE_STRING linkName;
    next = device->NextDevice;
    Cleanup(port);
    NameOf(&linkName, linkBuffer, sizeof linkBuffer, L"\\DosDevices\\CNCB", port->number);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(device);
  }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  int number, i;
  (void)registryPath;
  driver->DriverUnload = Unload;
  for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
  for (number = FIRST_PAIR; number <= LAST_PAIR; ++number) {
    WCHAR deviceBuffer[64], linkBuffer[64];
    UNICODE_STRING deviceName, linkName;
    PDEVICE_OBJECT device = NULL;
    Port* port;
    NTSTATUS status;
    NameOf(&deviceName, deviceBuffer, sizeof deviceBuffer, L"\\Device\\OrvWineCncb", number);
    NameOf(&linkName, linkBuffer, sizeof linkBuffer, L"\\DosDevices\\CNCB", number);
    status = IoCreateDevice(driver, sizeof(Port), &deviceName, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    port = device->DeviceExtension;
    RtlZeroMemory(port, sizeof *port);
    KeInitializeSpinLock(&port->lock);
    KeInitializeEvent(&port->readerDone, NotificationEvent, FALSE);
    port->number = number;
    port->baud.BaudRate = 9600;
    port->line.WordLength = 8;
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  return STATUS_SUCCESS;
}
