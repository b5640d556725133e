// The page's texts in Chinese and English; the switch keeps its choice in the browser.
"use strict";
const TEXTS = {
  zh: {
    "title": "北斗卫星遥测中心",
    "nav.overview": "总览", "nav.events": "事件与报警", "nav.rain": "雨量",
    "live.on": "实时", "live.off": "未连接",
    "token.prompt": "访问令牌：", "token.save": "确定",
    "lang": "English",
    "channels": "信道", "stations": "测站", "alarms.current": "当前报警", "alarms.history": "报警记录",
    "events": "信道事件", "messages": "最近报文", "commands": "命令", "charts": "过程线",
    "filter": "筛选…", "csv": "CSV", "shown": "显示 {0} / {1}",
    "col.number": "编号", "col.name": "名称", "col.state": "状态", "col.type": "终端类型", "col.port": "端口",
    "col.own": "本机地址", "col.beam": "波束", "col.lastReport": "终端上次报告", "col.msgHour": "近1小时报文",
    "col.sendInterval": "发送间隔(秒)", "col.sendList": "待发数", "col.channel": "信道", "col.lastHeard": "最后收到",
    "col.ago": "距今", "col.values": "最新数据", "col.battery": "电压", "col.alarm": "报警状态",
    "col.time": "时间", "col.kind": "类别", "col.text": "内容", "col.level": "级别", "col.station": "测站",
    "col.element": "要素", "col.value": "值", "col.raised": "发生", "col.cleared": "解除",
    "col.header": "帧头", "col.size": "字节", "col.hex": "原始报文", "col.decoded": "解析",
    "col.command": "命令", "col.queued": "排队", "col.steps": "过程", "col.reason": "原因",
    "col.period": "时段", "col.network": "全网平均", "col.total": "合计",
    "state.ok": "正常", "state.silent": "沉默", "state.warning": "警告", "state.critical": "严重",
    "state.up": "正常", "state.down": "中断", "state.failed": "故障", "state.raised": "未解除", "state.cleared": "已解除",
    "state.queued": "排队", "state.dispatched": "已下发", "state.written": "已写入", "state.answered": "已应答",
    "state.dropped": "已丢弃",
    "range": "范围", "range.6h": "6小时", "range.24h": "24小时", "range.7d": "7天", "range.30d": "30天",
    "from": "从", "to": "到", "show": "显示",
    "send": "发送", "command.free": "命令文本", "command.sent": "命令已排队：{0}",
    "clock.offer": "测站时钟偏差过大：", "clock.set": "校时 (set-clock)",
    "rain.hourly": "小时雨量", "rain.daily": "日雨量 (水文日 {0}:00 起)", "rain.mm": "毫米",
    "none": "无", "never": "从未", "back": "← 总览", "station": "测站 {0}",
    "fact.address": "北斗地址", "fact.protocol": "规约", "fact.protocolAddress": "测站地址", "fact.interval": "报告间隔(秒)",
    "ago.s": "{0}秒前", "ago.m": "{0}分钟前", "ago.h": "{0}小时前", "ago.d": "{0}天前",
    "kind.silent": "沉默", "kind.clock": "时钟", "kind.low_traffic": "报文过少", "kind.channel_down": "信道中断",
    "kind.limit": "越限", "kind.rate": "变幅过大", "kind.stuck": "数据不变", "kind.station_bit": "测站报警",
    "err.http": "请求失败：{0}",
  },
  en: {
    "title": "BeiDou telemetry centre",
    "nav.overview": "Overview", "nav.events": "Events and alarms", "nav.rain": "Rainfall",
    "live.on": "live", "live.off": "not connected",
    "token.prompt": "Access token:", "token.save": "Use",
    "lang": "中文",
    "channels": "Channels", "stations": "Stations", "alarms.current": "Alarms raised", "alarms.history": "Alarm history",
    "events": "Channel events", "messages": "Last messages", "commands": "Commands", "charts": "Charts",
    "filter": "Filter…", "csv": "CSV", "shown": "{0} of {1} shown",
    "col.number": "No.", "col.name": "Name", "col.state": "State", "col.type": "Terminal type", "col.port": "Port",
    "col.own": "Own address", "col.beam": "Beam", "col.lastReport": "Last terminal report", "col.msgHour": "Messages last hour",
    "col.sendInterval": "Send interval (s)", "col.sendList": "Send list", "col.channel": "Channel", "col.lastHeard": "Last heard",
    "col.ago": "Ago", "col.values": "Latest values", "col.battery": "Battery", "col.alarm": "Alarm state",
    "col.time": "Time", "col.kind": "Kind", "col.text": "Text", "col.level": "Level", "col.station": "Station",
    "col.element": "Element", "col.value": "Value", "col.raised": "Raised", "col.cleared": "Cleared",
    "col.header": "Header", "col.size": "Bytes", "col.hex": "Message", "col.decoded": "Decoded",
    "col.command": "Command", "col.queued": "Queued", "col.steps": "Steps", "col.reason": "Reason",
    "col.period": "Period", "col.network": "Network mean", "col.total": "Total",
    "state.ok": "ok", "state.silent": "silent", "state.warning": "warning", "state.critical": "critical",
    "state.up": "up", "state.down": "down", "state.failed": "failed", "state.raised": "raised", "state.cleared": "cleared",
    "state.queued": "queued", "state.dispatched": "dispatched", "state.written": "written", "state.answered": "answered",
    "state.dropped": "dropped",
    "range": "Range", "range.6h": "6 h", "range.24h": "24 h", "range.7d": "7 days", "range.30d": "30 days",
    "from": "from", "to": "to", "show": "Show",
    "send": "Send", "command.free": "command text", "command.sent": "Command queued: {0}",
    "clock.offer": "The station's clock is off:", "clock.set": "Set its clock (set-clock)",
    "rain.hourly": "Hourly rainfall", "rain.daily": "Daily rainfall (hydrological day from {0}:00)", "rain.mm": "mm",
    "none": "none", "never": "never", "back": "← Overview", "station": "Station {0}",
    "fact.address": "BeiDou address", "fact.protocol": "Protocol", "fact.protocolAddress": "Station address", "fact.interval": "Report interval (s)",
    "ago.s": "{0} s ago", "ago.m": "{0} min ago", "ago.h": "{0} h ago", "ago.d": "{0} d ago",
    "kind.silent": "silent", "kind.clock": "clock", "kind.low_traffic": "low traffic", "kind.channel_down": "channel down",
    "kind.limit": "limit", "kind.rate": "rate of change", "kind.stuck": "stuck value", "kind.station_bit": "station alarm",
    "err.http": "Request failed: {0}",
  },
};

let lang = localStorage.getItem("lang") === "en" ? "en" : "zh";

function t(key, ...args) {
  const s = (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key] || key;
  return s.replace(/\{(\d)\}/g, (_, i) => String(args[Number(i)] ?? ""));
}

function applyTexts(root) {
  for (const e of (root || document).querySelectorAll("[data-i18n]")) e.textContent = t(e.dataset.i18n);
  document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
  document.title = t("title");
}

function setLang(l) {
  lang = l;
  localStorage.setItem("lang", l);
}
