using System;
using System.Collections.Generic;
using System.Text;

namespace Qeltra
{
    /// <summary>An open device handle (Connect ... Disconnect) with the device data functions. Records are
    /// dictionaries of field to value. One thread at a time; Dispose disconnects.</summary>
    public sealed class Device : IDisposable
    {
        private const int FirstCapacity = 1 << 16;
        private const int LastCapacity = 1 << 28;
        private readonly DeviceHandle handle;
        private readonly Encoding encoding;
        private readonly bool packetLink;

        /// <summary>The encoding of every text sent and received (Text.Utf8 unless given).</summary>
        public Encoding Encoding { get { return encoding; } }

        /// <summary>Opens the connection string ("protocol=UDP,ipaddress=127.0.0.1,port=4370,...").</summary>
        public Device(string connection, Encoding encoding = null)
        {
            this.encoding = encoding ?? Text.Utf8;
            if (connection == null) throw new ArgumentNullException("connection");
            packetLink = connection.IndexOf("protocol=HTTP", StringComparison.Ordinal) < 0;
            handle = Native.Connect(Text.Bytes(connection, this.encoding));
            if (handle.IsInvalid)
            {
                if (!packetLink)
                    throw new QeltraException("Connect", null, null, "the HTTP data library or the device refused the connection");
                int stage = Native.QELTRA_LASTERROR();
                throw new QeltraException("Connect", stage, stage == 0
                    ? "the session opened, but the device's clock answer was missing or not valid"
                    : Codes.StageText(stage), "open stage");
            }
        }

        public void Dispose() { handle.Dispose(); }

        private DeviceHandle Open()
        {
            if (handle.IsClosed) throw new ObjectDisposedException("Device");
            return handle;
        }

        private byte[] B(string text) { return Text.Bytes(text, encoding); }

        private static int Check(string function, int result)
        {
            if (result < 0) throw QeltraException.Result(function, result);
            return result;
        }

        // A confirmed update gives the packet layer's value (any number); only the library's own codes fail.
        private static int CheckUpdate(string function, int result)
        {
            if (result == Codes.QELTRA_RESULT_NULL_HANDLE || result == Codes.QELTRA_RESULT_BAD_REQUEST ||
                result == Codes.QELTRA_RESULT_NOT_OK)
                throw QeltraException.Result(function, result);
            return result;
        }

        private delegate int QueryCall(byte[] buffer, int capacity);

        // A text query into a buffer of capacity + 1 bytes, grown while the reply does not fit (the packet
        // path says so with -100; an HTTP handle cuts the text to capacity - 1 bytes).
        private List<Dictionary<string, string>> Query(string function, QueryCall call)
        {
            for (int capacity = FirstCapacity; ; capacity *= 8)
            {
                byte[] buffer = new byte[capacity + 1];
                int result = call(buffer, capacity);
                int length = Array.IndexOf(buffer, (byte)0);
                bool filled = result >= 0 && (length < 0 || length + 1 >= capacity);
                if ((result == Codes.QELTRA_RESULT_REPLY_TOO_LARGE || filled) && capacity < LastCapacity) continue;
                Check(function, result);
                return Reply.Parse(Text.FromBytes(buffer, encoding));
            }
        }

        /// <summary>Records of `table` (DataQuery); fields "a,b" or null for all, filter "pin=1 AND name=x".</summary>
        public List<Dictionary<string, string>> Query(string table, string fields = null, string filter = null,
                                                      string options = null)
        {
            DeviceHandle h = Open();
            byte[] t = B(table), f = B(fields), w = B(filter), o = B(options);
            return Query("DataQuery", (buffer, capacity) => Native.DataQuery(h, buffer, capacity, t, f, w, o));
        }

        /// <summary>The number of records that `filter` selects (DataCount).</summary>
        public int Count(string table, string filter = null, string options = null)
        {
            return Check("DataCount", Native.DataCount(Open(), B(table), B(filter), B(options)));
        }

        /// <summary>Adds records (DataAppend); returns the packet layer's value of the confirmed update.</summary>
        public int Append(string table, IEnumerable<IDictionary<string, string>> records, string options = null)
        {
            return Append(table, Reply.FormatRecords(records), options);
        }

        /// <summary>Adds records given as the data text itself (one record a line, pairs separated by tabs).</summary>
        public int Append(string table, string data, string options = null)
        {
            return CheckUpdate("DataAppend", Native.DataAppend(Open(), B(table), B(data), B(options)));
        }

        /// <summary>Sets fields in the records that `filter` selects (DataUpdate).</summary>
        public int Update(string table, IDictionary<string, string> assignments, string filter = null, string options = null)
        {
            return CheckUpdate("DataUpdate",
                               Native.DataUpdate(Open(), B(table), B(Reply.FormatPairs(assignments)), B(filter), B(options)));
        }

        /// <summary>Removes the records that `filter` selects (DataDelete); returns the device's number.</summary>
        public int Delete(string table, string filter = null, string options = null)
        {
            return Check("DataDelete", Native.DataDelete(Open(), B(table), B(filter), B(options)));
        }

        /// <summary>Device parameters (InfoQuery), as one dictionary.</summary>
        public Dictionary<string, string> Info(params string[] items)
        {
            DeviceHandle h = Open();
            byte[] i = B(string.Join(",", items));
            var merged = new Dictionary<string, string>();
            foreach (var record in Query("InfoQuery", (buffer, capacity) => Native.InfoQuery(h, buffer, capacity, i)))
                foreach (var pair in record) merged[pair.Key] = pair.Value;
            return merged;
        }

        /// <summary>Changes device parameters (InfoUpdate).</summary>
        public int SetInfo(IDictionary<string, string> parameters)
        {
            return CheckUpdate("InfoUpdate", Native.InfoUpdate(Open(), B(Reply.FormatPairs(parameters))));
        }

        /// <summary>The newest real-time log records (GetRTLog).</summary>
        public List<Dictionary<string, string>> GetRtLog()
        {
            DeviceHandle h = Open();
            return Query("GetRTLog", (buffer, capacity) => Native.GetRTLog(h, buffer, capacity));
        }
    }

    /// <summary>The reply text of a query and the data text of an update.</summary>
    public static class Reply
    {
        /// <summary>"Result=&lt;n&gt;\r\n" and one record a line, "field=value" pairs separated by tabs.</summary>
        public static List<Dictionary<string, string>> Parse(string text)
        {
            var records = new List<Dictionary<string, string>>();
            int start = text.IndexOf('\n');
            if (start < 0) return records;
            foreach (string raw in text.Substring(start + 1).Split('\n'))
            {
                string line = raw.TrimEnd('\r');
                if (line.Length == 0) continue;
                var record = new Dictionary<string, string>();
                foreach (string pair in line.Split('\t'))
                {
                    if (pair.Length == 0) continue;
                    int eq = pair.IndexOf('=');
                    if (eq < 0) record[pair] = "";
                    else record[pair.Substring(0, eq)] = pair.Substring(eq + 1);
                }
                records.Add(record);
            }
            return records;
        }

        /// <summary>Pairs as "field=value" separated by tabs; a field holding '=', or a field or value holding
        /// a tab, CR or LF, is refused (it would change the records).</summary>
        public static string FormatPairs(IDictionary<string, string> pairs)
        {
            var parts = new List<string>();
            foreach (var pair in pairs)
            {
                if (pair.Key.Length == 0 || pair.Key.IndexOfAny(new[] { '=', '\t', '\r', '\n' }) >= 0 ||
                    (pair.Value ?? "").IndexOfAny(new[] { '\t', '\r', '\n' }) >= 0)
                    throw new ArgumentException("the pair " + pair.Key + " holds '=' in its name, or a tab or line break");
                parts.Add(pair.Key + "=" + pair.Value);
            }
            return string.Join("\t", parts.ToArray());
        }

        /// <summary>Records as the data text of an append: one line each, CR LF between them.</summary>
        public static string FormatRecords(IEnumerable<IDictionary<string, string>> records)
        {
            var lines = new List<string>();
            foreach (var record in records) lines.Add(FormatPairs(record));
            return string.Join("\r\n", lines.ToArray());
        }
    }
}
