using System;
using System.Runtime.InteropServices;

namespace Qeltra
{
    /// <summary>A real-time event of the device: its 32-bit value and its data bytes (a copy).</summary>
    public sealed class DeviceEventArgs : EventArgs
    {
        public uint Value { get; private set; }
        public byte[] Data { get; private set; }
        public DeviceEventArgs(uint value, byte[] data) { Value = value; Data = data; }
    }

    /// <summary>The answer to a command: the command word on return (the device's reply code or a
    /// QELTRA_STATUS_ value), the function result, and the reply area.</summary>
    public sealed class CommandReply
    {
        public short Word { get; private set; }
        public int Result { get; private set; }
        /// <summary>replyCapacity bytes: the reply's data, then zeros where it was shorter (the library does
        /// not report the reply's length).</summary>
        public byte[] Data { get; private set; }
        public CommandReply(short word, int result, byte[] data) { Word = word; Result = result; Data = data; }
    }

    /// <summary>A packet-protocol session (QELTRA_INIT ... QELTRA_CLOSE). One calling thread at a time;
    /// Dispose closes it.</summary>
    public sealed class Session : IDisposable
    {
        private readonly SessionHandle handle;

        /// <summary>Raised on the session's receive thread for every real-time event. A handler must return
        /// soon (no events are read meanwhile) and may not call this session, other than Dispose. An exception
        /// it throws is caught (it must not reach the library) and kept in LastEventError.</summary>
        public event EventHandler<DeviceEventArgs> Event;

        /// <summary>The last exception an Event handler threw, or null.</summary>
        public Exception LastEventError { get; private set; }

        /// <summary>Opens a session over the UDP transport (netwire) to address:port; `transport` names
        /// another transport library (for serial lines "serwire.dll" with the port name as address,
        /// the device id as port and the baud rate as linkParam2).</summary>
        public Session(string address, int port, int password = 0, string transport = "netwire.dll", int linkParam2 = 0)
        {
            // The delegate is made before the open (events may come at once) and lives in the handle, which
            // keeps it until QELTRA_CLOSE has returned, even when this object is collected first.
            EventCallback callback = Deliver;
            handle = Native.QELTRA_INIT(Text.Bytes(transport, Text.Utf8), Text.Bytes(address, Text.Utf8), port,
                                        linkParam2, callback, IntPtr.Zero, password);
            handle.Callback = callback;
            if (handle.IsInvalid)
            {
                int stage = Native.QELTRA_LASTERROR();
                throw new QeltraException("QELTRA_INIT", stage, Codes.StageText(stage),
                                          "the session to " + address + ":" + port + " did not open");
            }
        }

        private void Deliver(IntPtr context, uint value, int length, IntPtr data)
        {
            try
            {
                byte[] bytes = new byte[length > 0 && data != IntPtr.Zero ? length : 0];
                if (bytes.Length > 0) Marshal.Copy(data, bytes, 0, bytes.Length);
                EventHandler<DeviceEventArgs> handlers = Event;
                if (handlers != null) handlers(this, new DeviceEventArgs(value, bytes));
            }
            catch (Exception error)
            {
                LastEventError = error;
            }
        }

        public void Dispose() { handle.Dispose(); }

        /// <summary>Sends `code` with `data` (at most 1024 bytes) and returns the reply (QELTRA_SENDCMD).
        /// A command the device did not answer gives Word QELTRA_STATUS_NO_REPLY, not an exception.</summary>
        public CommandReply Command(short code, byte[] data = null, int replyCapacity = 1024, int timeout = 2000)
        {
            if (handle.IsClosed) throw new ObjectDisposedException("Session");
            data = data ?? new byte[0];
            if (data.Length > 1024 || replyCapacity < 0)
                throw new ArgumentException("at most 1024 bytes of data, and a capacity of 0 or more");
            byte[] buffer = new byte[Math.Max(replyCapacity, data.Length) + 1];
            Array.Copy(data, buffer, data.Length);
            short word = code;
            int result = Native.QELTRA_SENDCMD(handle, ref word, buffer, replyCapacity, data.Length, timeout);
            byte[] reply = new byte[replyCapacity];
            Array.Copy(buffer, reply, replyCapacity);
            return new CommandReply(word, result, reply);
        }
    }
}
