// The C# binding against libqeltra and the simulator (tests/windows/with_simulator.py starts it and
// names its ports in QELTRA_SIM_UDP_PORT, QELTRA_SIM_HTTP_PORT and QELTRA_SIM_SERIAL; it sends an event
// every 50 ms to a session). A plain program: each case prints its name and "ok", or the failure; the
// exit status is the number of failed cases.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;
using System.Threading;
using Qeltra;

static class BindingTests
{
    static int failures;

    static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception("check failed: " + what);
    }

    static T Throws<T>(Action action, string what) where T : Exception
    {
        try { action(); }
        catch (T expected) { return expected; }
        catch (Exception other) { throw new Exception(what + ": " + other.GetType().Name + " instead of " + typeof(T).Name + ": " + other.Message); }
        throw new Exception(what + ": no " + typeof(T).Name);
    }

    static void Case(string name, Action body)
    {
        try
        {
            body();
            Console.WriteLine("ok    " + name);
        }
        catch (Exception error)
        {
            failures++;
            Console.WriteLine("FAIL  " + name + ": " + error);
        }
    }

    static string Env(string name)
    {
        string value = Environment.GetEnvironmentVariable(name);
        if (string.IsNullOrEmpty(value)) throw new Exception(name + " is not set (run under with_simulator.py)");
        return value;
    }

    static Dictionary<string, string> Record(params string[] pairs)
    {
        var record = new Dictionary<string, string>();
        for (int i = 0; i + 1 < pairs.Length; i += 2) record[pairs[i]] = pairs[i + 1];
        return record;
    }

    // One device's table round trip; `pin` keeps the links' records apart in the one simulator.
    static void TableRoundTrip(string connection, int pin)
    {
        using (var device = new Device(connection))
        {
            string p1 = pin.ToString(), p2 = (pin + 1).ToString();
            // Text goes out as UTF-8 bytes and comes back the same: no '?' for a character outside ASCII.
            device.Append("user", new[] { Record("pin", p1, "name", "Zoë Ångström"), Record("pin", p2, "name", "two") });
            Check(device.Count("user", "pin=" + p1) == 1, "count of one record");
            var records = device.Query("user", "pin,name", "pin=" + p1);
            Check(records.Count == 1 && records[0]["name"] == "Zoë Ångström" && records[0]["pin"] == p1,
                  "query returns the record as written: " + (records.Count > 0 ? records[0]["name"] : "none"));
            device.Update("user", Record("name", "renamed"), "pin=" + p2);
            Check(device.Query("user", null, "pin=" + p2)[0]["name"] == "renamed", "update changed the record");
            device.Delete("user", "pin=" + p1);
            Check(device.Count("user", "pin=" + p1) == 0, "delete removed the record");
            Check(device.Info("DeviceName").ContainsKey("DeviceName"), "info names the item");
            Check(device.GetRtLog() != null, "rtlog gives a list");
            var failure = Throws<QeltraException>(() => device.Count("no_such_table"), "unknown table");
            Check(failure.Function == "DataCount" && failure.Code == Codes.QELTRA_DEVICE_UNKNOWN_TABLE &&
                  failure.CodeText == "unknown table", "the exception carries the device's code and text: " + failure.Message);
        }
    }

    static int Main()
    {
        string udp = "protocol=UDP,ipaddress=127.0.0.1,port=" + Env("QELTRA_SIM_UDP_PORT") + ",timeout=2000,passwd=0";
        string http = "protocol=HTTP,ipaddress=127.0.0.1,port=" + Env("QELTRA_SIM_HTTP_PORT") + ",name=admin,passwd=admin";
        string serial = "protocol=RS232,port=" + Env("QELTRA_SIM_SERIAL") + ",baudrate=115200,deviceid=1,timeout=2000";

        Case("device over UDP", () => TableRoundTrip(udp, 7100));
        Case("device over a serial line", () => TableRoundTrip(serial, 7200));
        Case("device over HTTP", () => TableRoundTrip(http, 7300));

        Case("failures are exceptions with code and text", () =>
        {
            var refused = Throws<QeltraException>(() => new Device("protocol=UDP,ipaddress=127.0.0.1,port=1,timeout=300,passwd=0"),
                                                  "a port without a device");
            Check(refused.Function == "Connect" && refused.Code < 0 && refused.CodeText == Codes.StageText(refused.Code.Value),
                  "the open stage and its text: " + refused.Message);
            var device = new Device(udp);
            Throws<ArgumentException>(() => device.Count("user", "pin=1\0AND"), "a NUL inside a text");
            // An encoding that cannot hold the text refuses it instead of sending '?'.
            var ascii = Encoding.GetEncoding("us-ascii", EncoderFallback.ExceptionFallback, DecoderFallback.ExceptionFallback);
            using (var strict = new Device(udp, ascii))
                Throws<EncoderFallbackException>(() => strict.Count("user", "name=Zoë"), "a character outside the encoding");
            device.Dispose();
            device.Dispose();  // twice is harmless
            Throws<ObjectDisposedException>(() => device.Count("user"), "a call after Dispose");
        });

        Case("session events reach the handler while the collector runs", () =>
        {
            int events = 0;
            byte[] first = null;
            var arrived = new ManualResetEvent(false);
            using (var session = new Session("127.0.0.1", int.Parse(Env("QELTRA_SIM_UDP_PORT"))))
            {
                session.Event += (sender, e) =>
                {
                    if (Interlocked.Increment(ref events) == 1) first = e.Data;
                    if (events >= 5) arrived.Set();
                };
                // Nothing but the session refers to the library's callback: collections while events come in
                // must not free it.
                for (int i = 0; i < 50 && !arrived.WaitOne(100); i++)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                Check(arrived.WaitOne(0), "5 events within 5 s, " + events + " came");
                Check(Encoding.ASCII.GetString(first).StartsWith("event "), "the event's data");
                var reply = session.Command(201, Encoding.ASCII.GetBytes("ping\0from C#"), 16);
                Check(reply.Word == Codes.QELTRA_REPLY_OK, "echo confirmed: " + reply.Word);
                Check(Encoding.ASCII.GetString(reply.Data) == "ping\0from C#\0\0\0\0", "the whole reply area, NULs kept");
                session.Dispose();
                Throws<ObjectDisposedException>(() => session.Command(201), "a command after Dispose");
            }
            var failure = Throws<QeltraException>(() => new Session("127.0.0.1", 1), "a session to a port without a device");
            Check(failure.Function == "QELTRA_INIT" && failure.Code < 0 && failure.CodeText != null, failure.Message);
        });

        Case("Base64 and BMP", () =>
        {
            var bytes = new byte[3000];
            new Random(27).NextBytes(bytes);
            string text = Base64.Encode(bytes);
            Check(text == Convert.ToBase64String(bytes), "the same text as .NET's Base64");
            Check(Convert.ToBase64String(Base64.Decode(text)) == text, "decoded back");
            var invalid = Throws<QeltraException>(() => Base64.Decode("ab$d"), "an invalid character");
            Check(invalid.Code == Codes.QELTRA_BASE64_INVALID && invalid.CodeText != null, invalid.Message);
            string path = Path.Combine(Path.GetTempPath(), "qeltra-dotnet-" + Environment.TickCount + ".bmp");
            try
            {
                Bmp.Write(path, 3, 2, new byte[] { 0, 64, 128, 192, 255, 1 });
                byte[] file = File.ReadAllBytes(path);
                Check(file[0] == 'B' && file[1] == 'M' && BitConverter.ToInt32(file, 2) == file.Length, "a BMP file");
            }
            finally { File.Delete(path); }
            var bad = Throws<QeltraException>(() => Bmp.Write(path, "Width:0 Height:1 Image:AA=="), "a zero width");
            Check(bad.Code == Codes.QELTRA_BMP_BAD_IMAGE_TEXT, bad.Message);
        });

        Console.WriteLine(failures == 0 ? "all cases passed" : failures + " case(s) failed");
        return failures;
    }
}
