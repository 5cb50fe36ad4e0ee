using System;
using System.Runtime.InteropServices;

namespace Qeltra
{
    /// <summary>A device handle of Connect; released with Disconnect.</summary>
    public sealed class DeviceHandle : SafeHandle
    {
        public DeviceHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.Disconnect(handle);
            return true;
        }
    }

    /// <summary>A packet-protocol session of QELTRA_INIT; released with QELTRA_CLOSE. It holds the event
    /// delegate, so the delegate lives as long as the session, up to the end of QELTRA_CLOSE.</summary>
    public sealed class SessionHandle : SafeHandle
    {
        internal EventCallback Callback;
        public SessionHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.QELTRA_CLOSE(handle);
            GC.KeepAlive(Callback);
            return true;
        }
    }
}
