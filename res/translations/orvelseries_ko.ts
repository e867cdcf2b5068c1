<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>BusMonitor</name>
    <message>
        <source>Bus monitor</source>
        <translation>버스 모니터</translation>
    </message>
    <message>
        <source>All</source>
        <translation>전체</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>일시 정지</translation>
    </message>
    <message>
        <source>Hold the Transactions table and the trend; recording goes on</source>
        <translation>송수신 표와 추이를 멈춥니다. 기록은 계속됩니다</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>지우기</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>복사</translation>
    </message>
    <message>
        <source>Save as CSV...</source>
        <translation>CSV로 저장...</translation>
    </message>
    <message>
        <source>Transactions</source>
        <translation>송수신</translation>
    </message>
    <message>
        <source>Controllers</source>
        <translation>컨트롤러</translation>
    </message>
    <message>
        <source>Trend</source>
        <translation>추이</translation>
    </message>
    <message>
        <source>%1 shown of %2 held</source>
        <translation>%2건 중 %1건 표시</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>주소</translation>
    </message>
    <message>
        <source>Verdict</source>
        <translation>판정</translation>
    </message>
    <message numerus="yes">
        <source>Copying %n row(s)...</source>
        <translation>
            <numerusform>%n행 복사 중...</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n row(s) copied</source>
        <translation>
            <numerusform>%n행 복사됨</numerusform>
        </translation>
    </message>
    <message>
        <source>Save as CSV</source>
        <translation>CSV로 저장</translation>
    </message>
    <message>
        <source>CSV files (*.csv);;All files (*)</source>
        <translation>CSV 파일 (*.csv);;모든 파일 (*)</translation>
    </message>
    <message>
        <source>The log could not be saved to %1:
%2</source>
        <translation>기록을 %1에 저장하지 못했습니다:
%2</translation>
    </message>
</context>
<context>
    <name>CTestApp</name>
    <message>
        <source>Simulated bus</source>
        <translation>모의 버스</translation>
    </message>
</context>
<context>
    <name>CTestDlg</name>
    <message>
        <source>Bus monitor...</source>
        <translation>버스 모니터...</translation>
    </message>
    <message>
        <source>COM%1: no kernel RS485 mode</source>
        <translation>COM%1: 커널 RS485 모드를 쓸 수 없음</translation>
    </message>
    <message>
        <source>The line settings are out of range.</source>
        <translation>통신 설정이 범위를 벗어났습니다.</translation>
    </message>
    <message>
        <source>COM%1 lost; %2</source>
        <translation>COM%1 연결 끊김; %2</translation>
    </message>
    <message>
        <source>COM%1 can&apos;t open: %2 (%3)</source>
        <translation>COM%1 열 수 없음: %2 (%3)</translation>
    </message>
    <message>
        <source>COM%1 gone, not reopened (%2): its number goes to other programs. Follow a simulated bus through a link (orvel-sim --link)</source>
        <translation>COM%1 사라짐, 다시 열지 않음 (%2): 그 번호는 다른 프로그램에 배정됩니다. 모의 버스는 링크로 연결하십시오 (orvel-sim --link)</translation>
    </message>
    <message>
        <source>COM%1 lost, waiting for it (%2)</source>
        <translation>COM%1 연결 끊김, 다시 연결되기를 기다리는 중 (%2)</translation>
    </message>
</context>
<context>
    <name>ControllerTable</name>
    <message>
        <source>%1 s</source>
        <translation>%1초</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1분</translation>
    </message>
    <message>
        <source>%1 h</source>
        <translation>%1시간</translation>
    </message>
    <message>
        <source>Addr</source>
        <translation>주소</translation>
    </message>
    <message>
        <source>Requests</source>
        <translation>요청</translation>
    </message>
    <message>
        <source>Accepted</source>
        <translation>수락</translation>
    </message>
    <message>
        <source>Rejected</source>
        <translation>거부</translation>
    </message>
    <message>
        <source>No answer</source>
        <translation>무응답</translation>
    </message>
    <message>
        <source>Answered</source>
        <translation>응답률</translation>
    </message>
    <message>
        <source>PV</source>
        <translation>PV</translation>
    </message>
    <message>
        <source>PV age</source>
        <translation>PV 경과</translation>
    </message>
    <message>
        <source>SV</source>
        <translation>SV</translation>
    </message>
    <message>
        <source>SV age</source>
        <translation>SV 경과</translation>
    </message>
    <message>
        <source>Mean ms</source>
        <translation>평균 ms</translation>
    </message>
    <message>
        <source>Worst ms</source>
        <translation>최대 ms</translation>
    </message>
</context>
<context>
    <name>Reason</name>
    <message>
        <source>echo %1 bytes</source>
        <translation>에코 %1바이트</translation>
    </message>
    <message>
        <source>echo %1 bytes; %2</source>
        <translation>에코 %1바이트; %2</translation>
    </message>
    <message>
        <source>polling stopped first</source>
        <translation>폴링이 먼저 멈춤</translation>
    </message>
    <message>
        <source>byte</source>
        <translation>바이트</translation>
    </message>
    <message>
        <source>bytes</source>
        <translation>바이트</translation>
    </message>
    <message>
        <source>%1 %2 after the frame</source>
        <translation>프레임 뒤 %1%2</translation>
    </message>
    <message>
        <source>%1 %2</source>
        <translation>%1%2</translation>
    </message>
    <message>
        <source>%1 %2 before the frame; %3 expected at byte %4, got %5</source>
        <translation>프레임 앞 %1%2; 바이트 %4에 %3 기대, 받은 값 %5</translation>
    </message>
    <message>
        <source>%1 expected at byte %2, got %3</source>
        <translation>바이트 %2에 %1 기대, 받은 값 %3</translation>
    </message>
    <message>
        <source>unknown answer type %1</source>
        <translation>알 수 없는 응답 종류 %1</translation>
    </message>
    <message>
        <source>unknown item %1</source>
        <translation>알 수 없는 항목 %1</translation>
    </message>
    <message>
        <source>frame cut short: %1 of %2 bytes</source>
        <translation>프레임이 잘림: %2바이트 중 %1바이트</translation>
    </message>
    <message>
        <source>block check %1, expected %2</source>
        <translation>블록 체크 %1, 기대값 %2</translation>
    </message>
    <message>
        <source>address %1 out of range</source>
        <translation>주소 %1 범위 밖</translation>
    </message>
    <message>
        <source>address bytes %1 out of range</source>
        <translation>주소 바이트 %1 범위 밖</translation>
    </message>
    <message>
        <source>sign byte %1 %2 is no sign</source>
        <translation>부호 바이트 %1 %2은(는) 부호가 아님</translation>
    </message>
    <message>
        <source>value byte %1 %2 is no digit</source>
        <translation>값 바이트 %1 %2은(는) 숫자가 아님</translation>
    </message>
    <message>
        <source>decimal count byte %1 %2 is no digit</source>
        <translation>소수 자릿수 바이트 %1 %2은(는) 숫자가 아님</translation>
    </message>
</context>
<context>
    <name>TransactionModel</name>
    <message>
        <source>echo[...]: the request heard back; [...]: the frame decoded; bytes outside it: noise or what followed</source>
        <translation>echo[...]: 되돌아온 요청, [...]: 해석한 프레임, 그 밖의 바이트: 잡음 또는 뒤이어 온 데이터</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>시각</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>포트</translation>
    </message>
    <message>
        <source>Addr</source>
        <translation>주소</translation>
    </message>
    <message>
        <source>Item</source>
        <translation>항목</translation>
    </message>
    <message>
        <source>Request</source>
        <translation>요청</translation>
    </message>
    <message>
        <source>Answer</source>
        <translation>응답</translation>
    </message>
    <message>
        <source>ms</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>Value</source>
        <translation>값</translation>
    </message>
    <message>
        <source>Verdict</source>
        <translation>판정</translation>
    </message>
    <message>
        <source>Reason</source>
        <translation>사유</translation>
    </message>
</context>
<context>
    <name>TrendView</name>
    <message>
        <source>1 minute</source>
        <translation>1분</translation>
    </message>
    <message>
        <source>10 minutes</source>
        <translation>10분</translation>
    </message>
    <message>
        <source>1 hour</source>
        <translation>1시간</translation>
    </message>
    <message>
        <source>8 hours</source>
        <translation>8시간</translation>
    </message>
    <message>
        <source>everything</source>
        <translation>전체</translation>
    </message>
    <message>
        <source>Tick the controllers whose PV and SV the chart shows</source>
        <translation>그래프에 PV와 SV를 표시할 컨트롤러를 선택하십시오</translation>
    </message>
    <message>
        <source>Reset zoom</source>
        <translation>확대 초기화</translation>
    </message>
    <message>
        <source>Save image...</source>
        <translation>이미지 저장...</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>시각</translation>
    </message>
    <message>
        <source>Temperature (°C)</source>
        <translation>온도 (°C)</translation>
    </message>
    <message>
        <source>Show the last</source>
        <translation>최근</translation>
    </message>
    <message>
        <source>Controllers</source>
        <translation>컨트롤러</translation>
    </message>
    <message>
        <source>%1 PV</source>
        <translation>%1 PV</translation>
    </message>
    <message>
        <source>%1 SV</source>
        <translation>%1 SV</translation>
    </message>
    <message>
        <source>Bus monitor trend</source>
        <translation>버스 모니터 추이</translation>
    </message>
    <message>
        <source>the image could not be made</source>
        <translation>이미지를 만들지 못했습니다</translation>
    </message>
    <message>
        <source>Save image</source>
        <translation>이미지 저장</translation>
    </message>
    <message>
        <source>PNG image (*.png);;SVG drawing (*.svg)</source>
        <translation>PNG 이미지 (*.png);;SVG 도면 (*.svg)</translation>
    </message>
    <message>
        <source>Bus monitor</source>
        <translation>버스 모니터</translation>
    </message>
    <message>
        <source>The image could not be saved to %1:
%2</source>
        <translation>이미지를 %1에 저장하지 못했습니다:
%2</translation>
    </message>
</context>
<context>
    <name>Verdict</name>
    <message>
        <source>accepted</source>
        <translation>수락</translation>
    </message>
    <message>
        <source>rejected</source>
        <translation>거부</translation>
    </message>
    <message>
        <source>no answer</source>
        <translation>무응답</translation>
    </message>
    <message>
        <source>not sent</source>
        <translation>미전송</translation>
    </message>
    <message>
        <source>not read</source>
        <translation>읽지 않음</translation>
    </message>
</context>
</TS>
