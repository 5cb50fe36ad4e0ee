using System;
using System.Text;

namespace Qeltra
{
    /// <summary>How texts cross the library: as bytes, NUL-terminated, in an encoding the caller picks
    /// (the library converts no character set). The default is UTF-8. Both directions are strict: a
    /// character the encoding cannot hold, or reply bytes that are not valid in it, raise an exception
    /// instead of turning into '?' or U+FFFD, so no text is changed on the way. For a device that speaks
    /// a code page, pass that Encoding (made strict with EncoderFallback/DecoderFallback.ExceptionFallback).</summary>
    public static class Text
    {
        /// <summary>UTF-8 without a byte-order mark, throwing on what it cannot encode or decode.</summary>
        public static readonly Encoding Utf8 = new UTF8Encoding(false, true);

        /// <summary>The text's bytes in `encoding` with a terminating NUL; null for null. A text holding
        /// NUL is refused (the library would see it cut short).</summary>
        public static byte[] Bytes(string text, Encoding encoding)
        {
            if (text == null) return null;
            if (text.IndexOf('\0') >= 0) throw new ArgumentException("a text for the library may not hold NUL");
            byte[] bytes = new byte[encoding.GetByteCount(text) + 1];
            encoding.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        /// <summary>The NUL-terminated text at the start of `buffer`, decoded.</summary>
        public static string FromBytes(byte[] buffer, Encoding encoding)
        {
            int length = Array.IndexOf(buffer, (byte)0);
            return encoding.GetString(buffer, 0, length < 0 ? buffer.Length : length);
        }
    }
}
