// Written by tools/gen-tables from the code tables of include/qeltra.h and
// include/qeltra_util.h: edit the tables there, never this file.
namespace Qeltra
{
    /// <summary>The library's codes (the X-macro tables of qeltra.h and qeltra_util.h) and their texts.</summary>
    public static partial class Codes
    {
        public const string Version = "0.1.0";

        // QELTRA_STATUS_CODES (qeltra.h)
        public const int QELTRA_STATUS_NO_REPLY = -2;
        public const int QELTRA_STATUS_LINK_FAILED = -3;
        public const int QELTRA_STATUS_TRANSFER_FAILED = -5;
        public const int QELTRA_REPLY_OK = 2000;
        public const int QELTRA_REPLY_ERROR = 2001;
        public const int QELTRA_REPLY_OK_DATA = 2002;
        public const int QELTRA_REPLY_RETRY = 2003;
        public const int QELTRA_REPLY_OK_EMPTY = 2004;
        public const int QELTRA_REPLY_AUTH_REQUIRED = 2005;
        public const int QELTRA_REPLY_UNSUPPORTED = -1;
        /// <summary>The text of a QELTRA_STATUS_CODES value, or null.</summary>
        public static string StatusText(int code)
        {
            switch (code)
            {
                case -2: return "no reply arrived within the time-out";
                case -3: return "the link failed (a send failed, no session, or the request does not fit one packet)";
                case -5: return "the transfer failed (missing or damaged data, or a reply larger than the buffer)";
                case 2000: return "the device confirmed the request";
                case 2001: return "the device refused the request";
                case 2002: return "the device confirmed the request and sent data";
                case 2003: return "the device is busy; the request is repeated";
                case 2004: return "the device confirmed the request; it has no data";
                case 2005: return "the device asks for the password";
                case -1: return "the device does not know the command (reply code 65535)";
                default: return null;
            }
        }

        // QELTRA_RESULT_CODES (qeltra.h)
        public const int QELTRA_RESULT_FAILED = -1;
        public const int QELTRA_RESULT_NO_REPLY = -2;
        public const int QELTRA_RESULT_GAVE_UP = -3;
        public const int QELTRA_RESULT_NULL_HANDLE = -6;
        public const int QELTRA_RESULT_REPLY_TOO_LARGE = -100;
        public const int QELTRA_RESULT_BAD_REQUEST = -901;
        public const int QELTRA_RESULT_NOT_OK = -902;
        public const int QELTRA_RESULT_HTTP_NETWORK = -930;
        public const int QELTRA_RESULT_HTTP_TIMEOUT = -931;
        public const int QELTRA_RESULT_HTTP_STATUS = -932;
        public const int QELTRA_RESULT_HTTP_MALFORMED = -933;
        public const int QELTRA_RESULT_HTTP_TOO_LARGE = -934;
        public const int QELTRA_RESULT_HTTP_TLS = -935;
        public const int QELTRA_RESULT_HTTP_UNAUTHORIZED = -936;
        public const int QELTRA_RESULT_HTTP_FAILED = -937;
        /// <summary>The text of a QELTRA_RESULT_CODES value, or null.</summary>
        public static string ResultText(int code)
        {
            switch (code)
            {
                case -1: return "the request failed (bad arguments, a failed send, or a transfer that did not complete)";
                case -2: return "no reply, or the device refused a block of the transfer";
                case -3: return "the transfer failed repeatedly and was given up";
                case -6: return "no device handle (the connection is not open)";
                case -100: return "the reply is larger than the buffer";
                case -901: return "the request was refused before sending: it does not fit its 2048-byte buffer or the caller's buffer, a required text is missing, or a name, filter or option holds '&', a carriage return or a line feed";
                case -902: return "the device did not confirm the request (no reply, a refusal, a link failure, or a request longer than one packet)";
                case -930: return "no connection to the device, or it broke off";
                case -931: return "the device did not connect or answer in time";
                case -932: return "the answer's HTTP status is neither 200 nor 401";
                case -933: return "a malformed answer (no \"Result=<n>\" line, or a status line or header that is not HTTP)";
                case -934: return "the answer is larger than 64 MiB";
                case -935: return "HTTPS refused: the certificate is not trusted, or is for another host";
                case -936: return "status 401: the device refused the name or password";
                case -937: return "the request could not be made (no memory, client failure)";
                default: return null;
            }
        }

        // QELTRA_STAGE_CODES (qeltra.h)
        public const int QELTRA_STAGE_OPEN = 0;
        public const int QELTRA_STAGE_NO_ENTRY_POINTS = -1;
        public const int QELTRA_STAGE_TRANSPORT_FAILED = -2;
        public const int QELTRA_STAGE_TRANSPORT_OPEN = -3;
        public const int QELTRA_STAGE_THREAD_RUNNING = -4;
        public const int QELTRA_STAGE_THREAD_FAILED = -5;
        public const int QELTRA_STAGE_AUTH_FAILED = -6;
        public const int QELTRA_STAGE_REJECTED = -7;
        public const int QELTRA_STAGE_LIBRARY_NOT_LOADED = -8;
        public const int QELTRA_STAGE_BAD_DIAL_STRING = -9;
        public const int QELTRA_STAGE_BAD_CLOCK = -10;
        public const int QELTRA_STAGE_BAD_CONNECTION_STRING = -11;
        public const int QELTRA_STAGE_MODEM_FAILED = -100;
        /// <summary>The text of a QELTRA_STAGE_CODES value, or null.</summary>
        public static string StageText(int code)
        {
            switch (code)
            {
                case 0: return "the session opened";
                case -1: return "the transport library lacks ZEZAVE_INIT, ZEZAVE_CLOSE, ZEZAVE_SEND or ZEZAVE_READ";
                case -2: return "the transport did not open (ZEZAVE_INIT gave no transport: a bad address, port or device)";
                case -3: return "the transport is open; the session's events and thread are being created";
                case -4: return "the receive thread runs; the open command is being sent";
                case -5: return "the receive thread could not be started";
                case -6: return "authentication failed (wrong password?)";
                case -7: return "the device did not accept the session (no answer or refused)";
                case -8: return "the transport library could not be loaded";
                case -9: return "the dial string is longer than 19 characters or holds a character that is not a dial character";
                case -10: return "the link opened, but the device's clock answer was missing or out of range";
                case -11: return "the connection string opens nothing: no or an unknown protocol, or an HTTP address, port, name or password missing or unusable";
                case -100: return "the modem did not connect, or the device did not accept the session over it";
                default: return null;
            }
        }

        // QELTRA_IMAGE_CODES (qeltra.h)
        public const int QELTRA_BMP_OK = 1;
        public const int QELTRA_BASE64_INVALID = -1;
        public const int QELTRA_BMP_NO_MEMORY = -106;
        public const int QELTRA_BMP_BAD_IMAGE_TEXT = -201;
        public const int QELTRA_BMP_CANNOT_WRITE = -202;
        /// <summary>The text of a QELTRA_IMAGE_CODES value, or null.</summary>
        public static string ImageText(int code)
        {
            switch (code)
            {
                case 1: return "written";
                case -1: return "not Base64 (an invalid character, a null argument, or an input too large)";
                case -106: return "out of memory";
                case -201: return "the description lacks \"Width:\", \"Height:\" or \"Image:\", or gives a size that is zero, negative or too large";
                case -202: return "the file could not be opened or written";
                default: return null;
            }
        }

        // QELTRA_COMMAND_CODES (qeltra.h)
        public const int QELTRA_OP_DB_READ = 7;
        public const int QELTRA_OP_TEXT_UPDATE = 110;
        public const int QELTRA_OP_BULK_CHECKSUM = 119;
        public const int QELTRA_OP_TEXT_QUERY = 240;
        public const int QELTRA_OP_EVENT = 500;
        public const int QELTRA_OP_OPEN_SESSION = 1000;
        public const int QELTRA_OP_CLOSE_SESSION = 1001;
        public const int QELTRA_OP_AUTH = 1102;
        public const int QELTRA_OP_BULK_BEGIN = 1500;
        public const int QELTRA_OP_BULK_CHUNK = 1501;
        public const int QELTRA_OP_BULK_RELEASE = 1502;
        public const int QELTRA_OP_BUFFER_PREPARE = 1503;
        public const int QELTRA_OP_BUFFER_READ = 1504;
        public const int QELTRA_UPDATE_MARKER = 39321;
        /// <summary>The text of a QELTRA_COMMAND_CODES value, or null.</summary>
        public static string CommandText(int code)
        {
            switch (code)
            {
                case 7: return "read a device database area (QELTRA_READDB's request byte follows)";
                case 110: return "a text update (\"Action=Append|Update|InfoUpdate...\" behind QELTRA_UPDATE_MARKER), after an upload";
                case 119: return "the device checks an uploaded block and answers its data hash";
                case 240: return "a text query (\"Action=Query|Count|Delete|InfoQuery|GetRTLog...\" and its terminator)";
                case 500: return "a real-time event the device sends (acknowledged by the library)";
                case 1000: return "open a session";
                case 1001: return "close the session";
                case 1102: return "the authentication answer";
                case 1500: return "a bulk transfer's announcement (upload or download)";
                case 1501: return "one chunk of a bulk transfer";
                case 1502: return "free the device's prepared buffer";
                case 1503: return "have the device prepare a command's answer in its buffer";
                case 1504: return "read a slice of the prepared buffer";
                case 39321: return "0x9999: the two bytes 0x99 0x99 that open every text update request";
                default: return null;
            }
        }

        // QELTRA_DEVICE_CODES (qeltra_util.h)
        public const int QELTRA_DEVICE_BAD_REQUEST = -101;
        public const int QELTRA_DEVICE_UNKNOWN_ACTION = -102;
        public const int QELTRA_DEVICE_UNKNOWN_TABLE = -103;
        public const int QELTRA_DEVICE_UNKNOWN_FIELD = -104;
        public const int QELTRA_DEVICE_BAD_FILTER = -105;
        public const int QELTRA_DEVICE_BAD_DATA = -106;
        public const int QELTRA_DEVICE_UNKNOWN_ITEM = -107;
        public const int QELTRA_DEVICE_READ_ONLY_ITEM = -108;
        /// <summary>The text of a QELTRA_DEVICE_CODES value, or null.</summary>
        public static string DeviceCodeText(int code)
        {
            switch (code)
            {
                case -101: return "a required parameter is missing";
                case -102: return "unknown action";
                case -103: return "unknown table";
                case -104: return "unknown field";
                case -105: return "a filter term without '='";
                case -106: return "malformed data (a pair without '=' or no assignments)";
                case -107: return "unknown item";
                case -108: return "the item is read-only";
                default: return null;
            }
        }
    }
}
