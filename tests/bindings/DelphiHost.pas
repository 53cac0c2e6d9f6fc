{ A Delphi host of the declarations published in docs/windows.md (the unit
  ZRInterB2C is made from the doc's own text), compiled by Free Pascal in
  Delphi mode: one session against the gateway emulator, with Chinese text
  in the request, the answer, the pushed packet and the error message, all
  through GBK strings (code page 936) as the doc advises.
  Usage: DelphiHost PORT. Prints "N passed, N failed"; exit code 0 when every
  check passed, 77 when code page 936 cannot be converted here. }
program DelphiHost;

{$codepage utf8}

uses
  cwstring, SysUtils, DateUtils, ZRInterB2C;

type
  GbkString = type AnsiString(936);

var
  Passed: Integer = 0;
  Failed: Integer = 0;

procedure Check(Ok: Boolean; const What: string; Got: Integer);
begin
  if Ok then
    Inc(Passed)
  else
  begin
    Inc(Failed);
    WriteLn('FAILED: ', What, ' (got ', Got, ')');
  end;
end;

{ A text in GBK, converted at run time (through iconv). }
function ToGbk(const S: UTF8String): GbkString;
begin
  Result := S;
end;

{ The zero-terminated GBK text of a buffer, as UTF-8. }
function FromBuffer(Buffer: PAnsiChar): UTF8String;
var
  Raw: RawByteString;
begin
  Raw := Buffer;
  SetCodePage(Raw, 936, False);
  Result := UTF8String(Raw);
end;

procedure Expect(const Want: UTF8String; const Got: UTF8String; const What: string);
begin
  if Want = Got then
    Inc(Passed)
  else
  begin
    Inc(Failed);
    WriteLn('FAILED: ', What, ' (got "', Got, '")');
  end;
end;

var
  Port, R, Len: Integer;
  LoginAnswer: array[0..8192] of AnsiChar;
  Answer, Data: array[0..8191] of AnsiChar;
  Message: array[0..255] of AnsiChar;
  Request, Probe: GbkString;
  Start: TDateTime;
begin
  Probe := ToGbk('白糖');
  if Length(Probe) <> 4 then
  begin
    WriteLn('code page 936 cannot be converted here (no iconv GBK)');
    Halt(77);
  end;
  Val(ParamStr(1), Port, R);
  if (R <> 0) or (Port <= 0) then
  begin
    WriteLn('usage: DelphiHost PORT');
    Halt(1);
  end;

  Check(ZRI_GetConnectionStatus_B2C = 0, 'status 0 before InitSystem', ZRI_GetConnectionStatus_B2C);
  R := ZRI_InitSystem_B2C;
  Check(R = 0, 'InitSystem', R);
  R := ZRI_Start_B2C;
  Check(R = 0, 'Start', R);
  Check(ZRI_GetConnectionStatus_B2C = 2, 'status 2 after Start', ZRI_GetConnectionStatus_B2C);

  R := ZRI_Open_B2C('ZRInter Futures', '127.0.0.1', Port, 0, '', 0, '', '', 'R|1|1|6011||X|C001|pw',
    LoginAnswer);
  Check(R = 0, 'Open logs in', R);
  Expect('A|1|1|Y|OK', FromBuffer(LoginAnswer), 'login answer');
  Check(ZRI_GetConnectionStatus_B2C = 5, 'status 5 when logged in', ZRI_GetConnectionStatus_B2C);

  { Chinese text out in field 7, back in the answer's fields 5 and 6. }
  Request := ToGbk('R|2|1|2001||X|C001|白糖期货');
  R := ZRI_SendToServer_B2C(PAnsiChar(Request), Answer);
  Check(R = 0, 'request with Chinese text', R);
  Expect('A|2|1|2001|Y|白糖期货|已受理', FromBuffer(Answer), 'answer with Chinese text');

  { A request naming another customer is refused; its message is GBK. }
  Request := ToGbk('R|3|1|2001||X|C002|白糖');
  R := ZRI_SendToServer_B2C(PAnsiChar(Request), Answer);
  Check(R = -3001, 'request of another customer', R);
  R := ZRI_GetErrorMessage_B2C(R, Message, SizeOf(Message));
  Check(R = -3001, 'GetErrorMessage returns the code', R);
  Expect('[ZRI_B2C]客户号校验失败.', FromBuffer(Message), 'message of -3001');
  ZRI_GetErrorMessage_B2C(-2, Message, SizeOf(Message));
  Expect('[ZRI]通讯超时.', FromBuffer(Message), 'message of -2');

  { The emulator pushes from the login on; wait (bounded) for one. }
  Start := Now;
  while (ZRI_CheckPushDataArrival_B2C = 0) and (MilliSecondsBetween(Now, Start) < 20000) do
    Sleep(10);
  Check(ZRI_CheckPushDataArrival_B2C > 0, 'a pushed packet arrives', 0);
  Len := -1;
  R := ZRI_ReceivePushData_B2C(Data, Len);
  Check(R = 0, 'ReceivePushData', R);
  Expect('B|0|0|13345|1|行情推送', FromBuffer(Data), 'pushed packet, its function raised by 1000');
  Check(Len = Length(ToGbk('B|0|0|13345|1|行情推送')), 'length of the pushed text in GBK bytes', Len);

  R := ZRI_Close_B2C;
  Check(R = 0, 'Close', R);
  Check(ZRI_GetConnectionStatus_B2C = 2, 'status 2 after Close', ZRI_GetConnectionStatus_B2C);
  R := ZRI_Stop_B2C;
  Check(R = 0, 'Stop', R);
  Check(ZRI_GetConnectionStatus_B2C = 1, 'status 1 after Stop', ZRI_GetConnectionStatus_B2C);
  R := ZRI_CleanUp_B2C;
  Check(R = 0, 'CleanUp', R);
  Check(ZRI_GetConnectionStatus_B2C = 0, 'status 0 after CleanUp', ZRI_GetConnectionStatus_B2C);

  WriteLn(Passed, ' passed, ', Failed, ' failed');
  if Failed <> 0 then
    Halt(1);
end.
