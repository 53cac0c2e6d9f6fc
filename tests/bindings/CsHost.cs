// A C# host of the declarations published in docs/windows.md (compiled
// beside this file from the doc's own text): one session against the gateway
// emulator, with Chinese text in the request, the answer, the pushed packet
// and the error message. Usage: CsHost.exe PORT. Prints "N passed, N failed";
// exit code 0 when every check passed, 77 when code page 936 is missing.
using System;
using System.Diagnostics;
using System.Text;
using System.Threading;

static class CsHost {
    static int passed;
    static int failed;

    static void Check(bool ok, string what, object got) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            Console.WriteLine("FAILED: " + what + " (got " + got + ")");
        }
    }

    static void Expect(string want, string got, string what) { Check(want == got, what, "\"" + got + "\""); }

    static int Main(string[] args) {
        try {
            Encoding.GetEncoding(936);
        } catch (Exception) {
            Console.WriteLine("code page 936 is missing (Debian: libmono-i18n-cjk4.0-cil)");
            return 77;
        }
        int port = int.Parse(args[0]);
        var message = new byte[256];

        // The doc's helpers: GBK bytes with the terminator the library reads
        // up to (a managed array's end is not one), and back.
        byte[] text = ZRInterB2C.Text("白糖");
        Check(text.Length == 5 && text[4] == 0, "Text gives the GBK bytes and a terminator", text.Length);
        Expect("白糖", ZRInterB2C.FromBuffer(text), "FromBuffer reads up to the terminator");

        Check(ZRInterB2C.ZRI_GetConnectionStatus_B2C() == 0, "status 0 before InitSystem", ZRInterB2C.ZRI_GetConnectionStatus_B2C());
        Check(ZRInterB2C.ZRI_InitSystem_B2C() == 0, "InitSystem", 0);
        Check(ZRInterB2C.ZRI_Start_B2C() == 0, "Start", 0);
        Check(ZRInterB2C.ZRI_GetConnectionStatus_B2C() == 2, "status 2 after Start", ZRInterB2C.ZRI_GetConnectionStatus_B2C());

        var loginAnswer = new byte[8193];
        int r = ZRInterB2C.ZRI_Open_B2C(ZRInterB2C.Text("ZRInter Futures"), ZRInterB2C.Text("127.0.0.1"), port, 0,
            ZRInterB2C.Text(""), 0, ZRInterB2C.Text(""), ZRInterB2C.Text(""),
            ZRInterB2C.Text("R|1|1|6011||X|C001|pw"), loginAnswer);
        Check(r == 0, "Open logs in", r);
        Expect("A|1|1|Y|OK", ZRInterB2C.FromBuffer(loginAnswer), "login answer");
        Check(ZRInterB2C.ZRI_GetConnectionStatus_B2C() == 5, "status 5 when logged in", ZRInterB2C.ZRI_GetConnectionStatus_B2C());

        // Chinese text out in field 7, back in the answer's fields 5 and 6.
        var answer = new byte[8192];
        r = ZRInterB2C.ZRI_SendToServer_B2C(ZRInterB2C.Text("R|2|1|2001||X|C001|白糖期货"), answer);
        Check(r == 0, "request with Chinese text", r);
        Expect("A|2|1|2001|Y|白糖期货|已受理", ZRInterB2C.FromBuffer(answer), "answer with Chinese text");

        // A request naming another customer is refused; its message is GBK.
        r = ZRInterB2C.ZRI_SendToServer_B2C(ZRInterB2C.Text("R|3|1|2001||X|C002|白糖"), answer);
        Check(r == -3001, "request of another customer", r);
        r = ZRInterB2C.ZRI_GetErrorMessage_B2C(r, message, message.Length);
        Check(r == -3001, "GetErrorMessage returns the code", r);
        Expect("[ZRI_B2C]客户号校验失败.", ZRInterB2C.FromBuffer(message), "message of -3001");
        r = ZRInterB2C.ZRI_GetErrorMessage_B2C(-2, message, message.Length);
        Expect("[ZRI]通讯超时.", ZRInterB2C.FromBuffer(message), "message of -2");

        // The emulator pushes from the login on; wait (bounded) for one.
        var clock = Stopwatch.StartNew();
        while (ZRInterB2C.ZRI_CheckPushDataArrival_B2C() == 0 && clock.ElapsedMilliseconds < 20000) Thread.Sleep(10);
        Check(ZRInterB2C.ZRI_CheckPushDataArrival_B2C() > 0, "a pushed packet arrives", 0);
        var data = new byte[8192];
        int length;
        r = ZRInterB2C.ZRI_ReceivePushData_B2C(data, out length);
        Check(r == 0, "ReceivePushData", r);
        string pushed = ZRInterB2C.FromBuffer(data);
        Expect("B|0|0|13345|1|行情推送", pushed, "pushed packet, its function raised by 1000");
        Check(length == Encoding.GetEncoding(936).GetByteCount(pushed), "length of the pushed text in GBK bytes", length);

        Check(ZRInterB2C.ZRI_Close_B2C() == 0, "Close", 0);
        Check(ZRInterB2C.ZRI_GetConnectionStatus_B2C() == 2, "status 2 after Close", ZRInterB2C.ZRI_GetConnectionStatus_B2C());
        Check(ZRInterB2C.ZRI_Stop_B2C() == 0, "Stop", 0);
        Check(ZRInterB2C.ZRI_GetConnectionStatus_B2C() == 1, "status 1 after Stop", ZRInterB2C.ZRI_GetConnectionStatus_B2C());
        Check(ZRInterB2C.ZRI_CleanUp_B2C() == 0, "CleanUp", 0);
        Check(ZRInterB2C.ZRI_GetConnectionStatus_B2C() == 0, "status 0 after CleanUp", ZRInterB2C.ZRI_GetConnectionStatus_B2C());

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
