// P/Invoke declarations of the 25 functions of qeltra.dll (libqeltra.so under Mono on Linux), as
// include/qeltra.h declares them. Every function is __stdcall on 32-bit Windows; StdCall is also right
// for 64-bit Windows and for Linux, where the runtime uses the platform's one convention.
//
// Rules for a caller of these declarations (the Device, Session, Base64 and Bmp classes keep them):
//  - A text query (GetRTLog, DataQuery, InfoQuery) writes its terminator at buffer[capacity] at the
//    latest: pass a byte[] of capacity + 1 bytes. The buffer first holds the request text.
//  - Texts are bytes: pass NUL-terminated byte[] (Text.Bytes) and decode replies yourself; the library
//    never converts a character set.
//  - The event callback of QELTRA_INIT is called from the session's receive thread until QELTRA_CLOSE
//    has returned: keep the delegate referenced (a field) for that long, or the collector frees it.
using System;
using System.Runtime.InteropServices;

namespace Qeltra
{
    /// <summary>Called on the session's receive thread for every real-time event; data is valid during the call only.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void EventCallback(IntPtr context, uint value, int length, IntPtr data);

    /// <summary>The exported functions, one to one.</summary>
    public static class Native
    {
        /// <summary>The library's file name without prefix and suffix: qeltra.dll, libqeltra.so.</summary>
        public const string Library = "qeltra";
        private const CallingConvention Call = CallingConvention.StdCall;

        // ---- packet protocol ----
        [DllImport(Library, CallingConvention = Call)]
        public static extern SessionHandle QELTRA_INIT(byte[] libraryFile, byte[] address, int linkParam1, int linkParam2,
                                                EventCallback eventCallback, IntPtr eventContext, int password);
        [DllImport(Library, CallingConvention = Call)]
        public static extern SessionHandle QELTRA_INITEX(byte[] libraryFile, byte[] address, int linkParam1, int linkParam2,
                                                  EventCallback eventCallback, IntPtr eventContext, int password,
                                                  byte[] dialString);
        [DllImport(Library, CallingConvention = Call)]
        public static extern void QELTRA_CLOSE(IntPtr session);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_LASTERROR();
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_SENDCMD(SessionHandle session, ref short command, byte[] buffer, int replyCapacity,
                                                int requestLength, int timeout);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_SENDDATA(SessionHandle session, byte[] block, int blockLength, int timeout);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_SENDCMDDATA(SessionHandle session, ref short command, byte[] block, int blockLength,
                                                    byte[] request, int requestLength, int timeout);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_READDATA1(SessionHandle session, ref short command, byte[] buffer, int capacity,
                                                  int requestLength, int useChunkMap, int timeout);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_READDATA(SessionHandle session, ref short command, byte[] buffer, int capacity,
                                                 int requestLength, int blockSize, int timeout);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_READDATA2(SessionHandle session, ref short command, byte[] buffer, int capacity,
                                                  int requestLength, int maxBlockSize, int timeout);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_READMEMORY(SessionHandle session, int command, int offset, int size, int maxBlockSize,
                                                   int tries, byte[] output);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int QELTRA_READDB(SessionHandle session, int requestByte, int maxBlockSize, byte[] buffer,
                                               ref int capacity);

        // ---- device data interface ----
        [DllImport(Library, CallingConvention = Call)]
        public static extern DeviceHandle Connect(byte[] connectionString);
        [DllImport(Library, CallingConvention = Call)]
        public static extern void Disconnect(IntPtr handle);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int GetRTLog(DeviceHandle handle, byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int DataQuery(DeviceHandle handle, byte[] buffer, int capacity, byte[] table, byte[] fields,
                                           byte[] filter, byte[] options);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int DataCount(DeviceHandle handle, byte[] table, byte[] filter, byte[] options);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int DataAppend(DeviceHandle handle, byte[] table, byte[] data, byte[] options);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int DataUpdate(DeviceHandle handle, byte[] table, byte[] data, byte[] filter, byte[] options);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int DataDelete(DeviceHandle handle, byte[] table, byte[] filter, byte[] options);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int InfoQuery(DeviceHandle handle, byte[] buffer, int capacity, byte[] items);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int InfoUpdate(DeviceHandle handle, byte[] data);

        // ---- image utilities ----
        [DllImport(Library, CallingConvention = Call)]
        public static extern int base64_encode(byte[] bytes, uint count, byte[] output);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int base64_decode(byte[] text, byte[] output);
        [DllImport(Library, CallingConvention = Call)]
        public static extern int Base64WriteToBMP(byte[] description, byte[] path);
    }
}
