using System;

namespace Qeltra
{
    /// <summary>A failed call: the exported function, the code it gave and that code's text.</summary>
    public class QeltraException : Exception
    {
        /// <summary>The exported function that failed ("DataCount", "QELTRA_INIT").</summary>
        public string Function { get; private set; }
        /// <summary>Its result (QELTRA_RESULT_*, a device's own number), or the open stage (QELTRA_STAGE_*) for
        /// QELTRA_INIT and Connect; null where the library gives none.</summary>
        public int? Code { get; private set; }
        /// <summary>The code's text from the header tables (Codes), or null for a number they do not hold.</summary>
        public string CodeText { get; private set; }

        public QeltraException(string function, int? code, string codeText, string detail)
            : base(Compose(function, code, codeText, detail))
        {
            Function = function;
            Code = code;
            CodeText = codeText;
        }

        private static string Compose(string function, int? code, string codeText, string detail)
        {
            string message = function + " failed";
            if (code.HasValue) message += " with " + code.Value;
            if (codeText != null) message += ": " + codeText;
            if (detail != null) message += " (" + detail + ")";
            return message;
        }

        /// <summary>For a function result: the text of QELTRA_RESULT_CODES, else of QELTRA_DEVICE_CODES.</summary>
        internal static QeltraException Result(string function, int code)
        {
            return new QeltraException(function, code, Codes.ResultText(code) ?? Codes.DeviceCodeText(code), null);
        }
    }
}
