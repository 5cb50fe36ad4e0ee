using System;
using System.Text;

namespace Qeltra
{
    /// <summary>Base64 as the library encodes and decodes it (base64_encode, base64_decode).</summary>
    public static class Base64
    {
        public static string Encode(byte[] bytes)
        {
            byte[] output = new byte[4 * ((bytes.Length + 2) / 3) + 1];
            int length = Native.base64_encode(bytes, (uint)bytes.Length, output);
            if (length < 0) throw new QeltraException("base64_encode", length, Codes.ImageText(length), null);
            return Encoding.ASCII.GetString(output, 0, length);
        }

        /// <summary>Blanks and line breaks are skipped; any other character outside the alphabet fails.</summary>
        public static byte[] Decode(string text)
        {
            byte[] input = Text.Bytes(text, Text.Utf8);
            byte[] output = new byte[input.Length * 3 / 4 + 3];
            int length = Native.base64_decode(input, output);
            if (length < 0) throw new QeltraException("base64_decode", length, Codes.ImageText(length), null);
            Array.Resize(ref output, length);
            return output;
        }
    }

    /// <summary>8-bit grayscale BMP files (Base64WriteToBMP).</summary>
    public static class Bmp
    {
        /// <summary>Writes `path` from "Width:W Height:H Image:&lt;Base64 pixels, bottom row first&gt;". The
        /// path's bytes are UTF-8 (as a Linux file name; on Windows the library opens it in the ANSI code page).</summary>
        public static void Write(string path, string description)
        {
            int result = Native.Base64WriteToBMP(Text.Bytes(description, Text.Utf8), Text.Bytes(path, Text.Utf8));
            if (result != Codes.QELTRA_BMP_OK)
                throw new QeltraException("Base64WriteToBMP", result, Codes.ImageText(result), path);
        }

        /// <summary>Writes `path` from width x height pixel bytes, bottom row first.</summary>
        public static void Write(string path, int width, int height, byte[] pixels)
        {
            Write(path, "Width:" + width + "\nHeight:" + height + "\nImage:" + Base64.Encode(pixels));
        }
    }
}
