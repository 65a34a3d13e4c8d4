// Texts of the disclaimer shown before first use.
import type { FeatureTexts } from "../featureDictionary";

export interface DisclaimerTexts {
  title: string;
  items: string[];
  checkbox: string;
  agree: string;
  exit: string;
}

export const DISCLAIMER_TEXTS: FeatureTexts<DisclaimerTexts> = {
  en: {
    title: "Disclaimer",
    items: [
      "Audio Capture: This app captures your microphone input and system audio output (via a virtual sound card) for speech recognition and translation processing.",
      "Third-Party AI Services: Speech recognition, translation, and speech synthesis are processed by third-party AI services. This app does not store your conversations in the cloud.",
      "Local Recording: You may choose to enable automatic transcript saving. Files are stored only on this device, with no cloud synchronization. This feature is off by default.",
      "Consent Obligations: In some jurisdictions, recording or transcribing conversations requires the consent of all participants. You are responsible for knowing and complying with applicable laws.",
      "Data Rights: Your conversation data is stored only locally. You may delete all records at any time.",
    ],
    checkbox: "I have read and understood the above.",
    agree: "Agree & Continue",
    exit: "Exit",
  },
  "zh-Hans": {
    title: "免责声明",
    items: [
      "音频采集：本应用会采集你的麦克风输入和系统音频输出（通过虚拟声卡），用于语音识别和翻译处理。",
      "第三方 AI 服务：语音识别、翻译和语音合成由第三方 AI 服务处理。本应用不会在云端保存你的对话。",
      "本地记录：你可以选择开启自动保存转写。文件仅保存在本设备上，不会进行云同步。此功能默认关闭。",
      "同意义务：在某些司法辖区，录制或转写对话需要征得所有参与者的同意。你有责任了解并遵守适用的法律。",
      "数据权利：你的对话数据仅保存在本地。你可以随时删除所有记录。",
    ],
    checkbox: "我已阅读并理解以上内容。",
    agree: "同意并继续",
    exit: "退出",
  },
  ja: {
    title: "免責事項",
    items: [
      "音声の取得：本アプリは、音声認識と翻訳処理のために、マイク入力とシステム音声出力（仮想サウンドカード経由）を取得します。",
      "第三者の AI サービス：音声認識、翻訳、音声合成は第三者の AI サービスで処理されます。本アプリが会話をクラウドに保存することはありません。",
      "ローカル記録：文字起こしの自動保存を有効にできます。ファイルはこのデバイスにのみ保存され、クラウドとは同期されません。この機能は初期設定でオフです。",
      "同意の義務：一部の法域では、会話の録音や文字起こしに参加者全員の同意が必要です。適用される法律を把握し遵守する責任はお客様にあります。",
      "データの権利：会話データはローカルにのみ保存されます。すべての記録はいつでも削除できます。",
    ],
    checkbox: "上記の内容を読み、理解しました。",
    agree: "同意して続行",
    exit: "終了",
  },
  ko: {
    title: "면책 조항",
    items: [
      "오디오 캡처: 이 앱은 음성 인식과 번역 처리를 위해 마이크 입력과 시스템 오디오 출력(가상 사운드 카드 경유)을 캡처합니다.",
      "타사 AI 서비스: 음성 인식, 번역, 음성 합성은 타사 AI 서비스에서 처리됩니다. 이 앱은 대화를 클라우드에 저장하지 않습니다.",
      "로컬 기록: 자동 대화록 저장을 켤 수 있습니다. 파일은 이 기기에만 저장되며 클라우드와 동기화되지 않습니다. 이 기능은 기본적으로 꺼져 있습니다.",
      "동의 의무: 일부 관할권에서는 대화를 녹음하거나 기록할 때 모든 참가자의 동의가 필요합니다. 관련 법률을 확인하고 준수할 책임은 사용자에게 있습니다.",
      "데이터 권리: 대화 데이터는 로컬에만 저장됩니다. 언제든지 모든 기록을 삭제할 수 있습니다.",
    ],
    checkbox: "위 내용을 읽고 이해했습니다.",
    agree: "동의하고 계속",
    exit: "종료",
  },
  es: {
    title: "Aviso legal",
    items: [
      "Captura de audio: esta aplicación captura la entrada de tu micrófono y la salida de audio del sistema (mediante una tarjeta de sonido virtual) para el reconocimiento de voz y la traducción.",
      "Servicios de IA de terceros: el reconocimiento de voz, la traducción y la síntesis de voz los procesan servicios de IA de terceros. Esta aplicación no guarda tus conversaciones en la nube.",
      "Grabación local: puedes activar el guardado automático de transcripciones. Los archivos se guardan solo en este dispositivo, sin sincronización en la nube. Esta función está desactivada por defecto.",
      "Obligaciones de consentimiento: en algunas jurisdicciones, grabar o transcribir conversaciones requiere el consentimiento de todos los participantes. Eres responsable de conocer y cumplir la legislación aplicable.",
      "Derechos sobre los datos: los datos de tus conversaciones se guardan solo localmente. Puedes eliminar todos los registros en cualquier momento.",
    ],
    checkbox: "He leído y entendido lo anterior.",
    agree: "Aceptar y continuar",
    exit: "Salir",
  },
  de: {
    title: "Haftungsausschluss",
    items: [
      "Audioaufnahme: Diese App nimmt Ihren Mikrofoneingang und die Audioausgabe des Systems (über eine virtuelle Soundkarte) für Spracherkennung und Übersetzung auf.",
      "KI-Dienste Dritter: Spracherkennung, Übersetzung und Sprachausgabe werden von KI-Diensten Dritter verarbeitet. Diese App speichert Ihre Gespräche nicht in der Cloud.",
      "Lokale Aufzeichnung: Sie können das automatische Speichern von Transkripten aktivieren. Die Dateien werden nur auf diesem Gerät gespeichert, ohne Cloud-Synchronisierung. Diese Funktion ist standardmäßig aus.",
      "Einwilligungspflichten: In manchen Rechtsordnungen erfordert das Aufzeichnen oder Transkribieren von Gesprächen die Zustimmung aller Beteiligten. Sie sind dafür verantwortlich, die geltenden Gesetze zu kennen und einzuhalten.",
      "Datenrechte: Ihre Gesprächsdaten werden nur lokal gespeichert. Sie können alle Aufzeichnungen jederzeit löschen.",
    ],
    checkbox: "Ich habe das oben Stehende gelesen und verstanden.",
    agree: "Zustimmen und fortfahren",
    exit: "Beenden",
  },
  fr: {
    title: "Avertissement",
    items: [
      "Capture audio : cette application capte l’entrée de votre microphone et la sortie audio du système (via une carte son virtuelle) pour la reconnaissance vocale et la traduction.",
      "Services d’IA tiers : la reconnaissance vocale, la traduction et la synthèse vocale sont traitées par des services d’IA tiers. Cette application n’enregistre pas vos conversations dans le cloud.",
      "Enregistrement local : vous pouvez activer l’enregistrement automatique des transcriptions. Les fichiers sont stockés uniquement sur cet appareil, sans synchronisation cloud. Cette fonction est désactivée par défaut.",
      "Obligations de consentement : dans certaines juridictions, enregistrer ou transcrire une conversation exige le consentement de tous les participants. Il vous appartient de connaître et de respecter la loi applicable.",
      "Droits sur les données : vos données de conversation sont stockées uniquement en local. Vous pouvez supprimer tous les enregistrements à tout moment.",
    ],
    checkbox: "J’ai lu et compris ce qui précède.",
    agree: "Accepter et continuer",
    exit: "Quitter",
  },
  pt: {
    title: "Aviso legal",
    items: [
      "Captura de áudio: este aplicativo captura a entrada do seu microfone e a saída de áudio do sistema (por meio de uma placa de som virtual) para reconhecimento de fala e tradução.",
      "Serviços de IA de terceiros: o reconhecimento de fala, a tradução e a síntese de voz são processados por serviços de IA de terceiros. Este aplicativo não armazena suas conversas na nuvem.",
      "Gravação local: você pode ativar o salvamento automático de transcrições. Os arquivos ficam apenas neste dispositivo, sem sincronização na nuvem. Este recurso vem desativado por padrão.",
      "Obrigações de consentimento: em algumas jurisdições, gravar ou transcrever conversas exige o consentimento de todos os participantes. Você é responsável por conhecer e cumprir as leis aplicáveis.",
      "Direitos sobre os dados: os dados das suas conversas ficam armazenados apenas localmente. Você pode excluir todos os registros a qualquer momento.",
    ],
    checkbox: "Li e compreendi o que está acima.",
    agree: "Concordar e continuar",
    exit: "Sair",
  },
};
