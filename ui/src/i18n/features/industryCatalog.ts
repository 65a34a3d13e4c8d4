// Translated names of the built-in industry catalog for the UI languages
// other than Simplified Chinese (the catalog's own language): this table for
// the first categories, groups and modules, catalogNames.ts for the rest.
// Anything in neither shows the catalog's own text; module descriptions
// missing from this table come from the description table.
import type { UiLanguage } from "../../languages/languages";
/** What the catalog says of a module in its own language. */
interface CatalogModule {
  id: string;
  name: string;
  description: string;
}
import { MODULE_DESCRIPTIONS } from "./moduleDescriptions";
import { MORE_CATALOG_NAMES } from "./catalogNames";

interface CatalogTable {
  categories: Record<string, string>;
  /** Keyed by the catalog's Chinese group name. */
  groups: Record<string, string>;
  /** Module id -> [name, description]. */
  modules: Record<string, [string, string]>;
}

export const CATALOG_CATEGORY_IDS = ["it-cloud", "finance-insurance", "manufacturing-supply-chain", "general"] as const;
export const CATALOG_GROUP_NAMES = [
  "商务沟通",
  "项目协作",
  "云平台与研发",
  "数据平台",
  "安全与合规",
  "客户技术",
  "软件研发",
  "银行业务",
] as const;
export const CATALOG_MODULE_IDS = [
  "it-cloud/cloud-computing",
  "it-cloud/software-development",
  "it-cloud/devops-sre",
  "it-cloud/data-ai-platform",
  "it-cloud/database",
  "it-cloud/cybersecurity",
  "it-cloud/privacy-compliance",
  "it-cloud/solution-architecture",
  "it-cloud/implementation-support",
  "general/business-meeting",
  "general/sales-negotiation",
  "general/customer-meeting",
  "general/project-kickoff",
  "general/weekly-sync",
] as const;

function table(categories: string[], groups: string[], modules: Array<[string, string]>): CatalogTable {
  return {
    categories: Object.fromEntries(CATALOG_CATEGORY_IDS.map((id, i) => [id, categories[i]])),
    groups: Object.fromEntries(CATALOG_GROUP_NAMES.map((name, i) => [name, groups[i]])),
    modules: Object.fromEntries(CATALOG_MODULE_IDS.map((id, i) => [id, modules[i]])),
  };
}

export const CATALOG_TABLES: Record<Exclude<UiLanguage, "zh-Hans">, CatalogTable> = {
  en: table(
    ["IT & Cloud", "Finance & Insurance", "Manufacturing & Supply Chain", "General"],
    [
      "Business communication",
      "Project collaboration",
      "Cloud platforms & engineering",
      "Data platforms",
      "Security & compliance",
      "Customer engineering",
      "Software development",
      "Banking",
    ],
    [
      [
        "Cloud computing",
        "Service and deployment models, cloud-native objects, tenants, regions, availability zones and autoscaling.",
      ],
      [
        "Software development",
        "Collaboration, branches, APIs, versions, CI/CD, testing, releases, rollbacks and quality risks.",
      ],
      ["DevOps & SRE", "Pipelines, monitoring, alerts, incidents, on-call, SLOs and capacity."],
      ["Data & AI platforms", "Data pipelines, warehouses, model training, inference and evaluation."],
      ["Databases", "Schemas, indexes, transactions, replication, backups and migrations."],
      ["Cybersecurity", "Threats, vulnerabilities, access control, encryption and incident response."],
      ["Privacy & compliance", "Personal data, consent, retention, audits and regulatory requirements."],
      ["Solution architecture", "Requirements, architecture options, integrations, sizing and trade-offs."],
      ["Implementation & delivery", "Rollout plans, configuration, acceptance, training and handover."],
      ["Business meetings", "Agendas, positions, follow-ups and decisions in business talks."],
      ["Sales negotiation", "Pricing, discounts, terms, objections and closing."],
      ["Customer meetings", "Needs, feedback, expectations and next steps with customers."],
      ["Project kickoff", "Goals, scope, roles, schedule and working agreements."],
      ["Weekly sync & stand-up", "Progress, blockers, priorities and action items."],
    ],
  ),
  ja: table(
    ["IT・クラウド", "金融・保険", "製造・サプライチェーン", "一般"],
    [
      "ビジネスコミュニケーション",
      "プロジェクト連携",
      "クラウド基盤・開発",
      "データ基盤",
      "セキュリティ・コンプライアンス",
      "顧客向け技術",
      "ソフトウェア開発",
      "銀行業務",
    ],
    [
      [
        "クラウドコンピューティング",
        "サービスモデル、デプロイモデル、クラウドネイティブの基本要素、テナント、リージョン、可用性ゾーン、オートスケール。",
      ],
      ["ソフトウェア開発", "開発連携、ブランチ、API、バージョン、CI/CD、テスト、リリース、ロールバック、品質リスク。"],
      ["DevOps・SRE", "パイプライン、監視、アラート、障害対応、オンコール、SLO、キャパシティ。"],
      ["データ・AI 基盤", "データパイプライン、データウェアハウス、モデル学習、推論、評価。"],
      ["データベース", "スキーマ、インデックス、トランザクション、レプリケーション、バックアップ、移行。"],
      ["サイバーセキュリティ", "脅威、脆弱性、アクセス制御、暗号化、インシデント対応。"],
      ["プライバシー・コンプライアンス", "個人データ、同意、保存期間、監査、規制要件。"],
      ["ソリューションアーキテクチャ", "要件、アーキテクチャ案、連携、規模見積もり、トレードオフ。"],
      ["導入・デリバリー", "展開計画、設定、受け入れ、トレーニング、引き継ぎ。"],
      ["商談", "議題、立場、フォローアップ、商談での決定事項。"],
      ["営業交渉", "価格、割引、条件、反論への対応、成約。"],
      ["顧客との打ち合わせ", "顧客のニーズ、フィードバック、期待値、次のステップ。"],
      ["プロジェクト開始", "目標、範囲、役割、スケジュール、進め方の合意。"],
      ["週次会議・朝会", "進捗、障害、優先順位、アクションアイテム。"],
    ],
  ),
  ko: table(
    ["IT·클라우드", "금융·보험", "제조·공급망", "일반"],
    [
      "비즈니스 커뮤니케이션",
      "프로젝트 협업",
      "클라우드 플랫폼·개발",
      "데이터 플랫폼",
      "보안·컴플라이언스",
      "고객 기술",
      "소프트웨어 개발",
      "은행 업무",
    ],
    [
      ["클라우드 컴퓨팅", "서비스·배포 모델, 클라우드 네이티브 기본 객체, 테넌트, 리전, 가용 영역, 자동 확장."],
      ["소프트웨어 개발", "개발 협업, 브랜치, API, 버전, CI/CD, 테스트, 배포, 롤백, 품질 위험."],
      ["DevOps·SRE", "파이프라인, 모니터링, 알림, 장애 대응, 온콜, SLO, 용량."],
      ["데이터·AI 플랫폼", "데이터 파이프라인, 데이터 웨어하우스, 모델 학습, 추론, 평가."],
      ["데이터베이스", "스키마, 인덱스, 트랜잭션, 복제, 백업, 마이그레이션."],
      ["사이버 보안", "위협, 취약점, 접근 제어, 암호화, 사고 대응."],
      ["개인정보·컴플라이언스", "개인 데이터, 동의, 보존, 감사, 규제 요구 사항."],
      ["솔루션 아키텍처", "요구 사항, 아키텍처 안, 연동, 규모 산정, 장단점."],
      ["구축·딜리버리", "배포 계획, 설정, 인수, 교육, 인계."],
      ["비즈니스 미팅", "안건, 입장, 후속 조치, 협의 결정 사항."],
      ["영업 협상", "가격, 할인, 조건, 이의 처리, 계약 체결."],
      ["고객 미팅", "고객 요구, 피드백, 기대 사항, 다음 단계."],
      ["프로젝트 착수", "목표, 범위, 역할, 일정, 업무 방식 합의."],
      ["주간 회의·스탠드업", "진행 상황, 장애 요소, 우선순위, 실행 항목."],
    ],
  ),
  es: table(
    ["TI y nube", "Finanzas y seguros", "Fabricación y cadena de suministro", "General"],
    [
      "Comunicación empresarial",
      "Colaboración en proyectos",
      "Plataformas en la nube y desarrollo",
      "Plataformas de datos",
      "Seguridad y cumplimiento",
      "Ingeniería de clientes",
      "Desarrollo de software",
      "Banca",
    ],
    [
      [
        "Computación en la nube",
        "Modelos de servicio y despliegue, objetos nativos de la nube, inquilinos, regiones, zonas de disponibilidad y autoescalado.",
      ],
      [
        "Desarrollo de software",
        "Colaboración, ramas, API, versiones, CI/CD, pruebas, lanzamientos, reversiones y riesgos de calidad.",
      ],
      ["DevOps y SRE", "Canalizaciones, monitorización, alertas, incidentes, guardias, SLO y capacidad."],
      [
        "Plataformas de datos e IA",
        "Canalizaciones de datos, almacenes, entrenamiento de modelos, inferencia y evaluación.",
      ],
      ["Bases de datos", "Esquemas, índices, transacciones, replicación, copias de seguridad y migraciones."],
      ["Ciberseguridad", "Amenazas, vulnerabilidades, control de acceso, cifrado y respuesta a incidentes."],
      [
        "Privacidad y cumplimiento",
        "Datos personales, consentimiento, conservación, auditorías y requisitos normativos.",
      ],
      [
        "Arquitectura de soluciones",
        "Requisitos, opciones de arquitectura, integraciones, dimensionamiento y compromisos.",
      ],
      ["Implantación y entrega", "Planes de despliegue, configuración, aceptación, formación y traspaso."],
      ["Reuniones de negocios", "Agendas, posiciones, seguimientos y decisiones en conversaciones de negocio."],
      ["Negociación comercial", "Precios, descuentos, condiciones, objeciones y cierre."],
      ["Reuniones con clientes", "Necesidades, comentarios, expectativas y próximos pasos con clientes."],
      ["Inicio de proyecto", "Objetivos, alcance, funciones, calendario y acuerdos de trabajo."],
      ["Reunión semanal y diaria", "Avances, bloqueos, prioridades y tareas pendientes."],
    ],
  ),
  de: table(
    ["IT & Cloud", "Finanzen & Versicherungen", "Fertigung & Lieferkette", "Allgemein"],
    [
      "Geschäftskommunikation",
      "Projektzusammenarbeit",
      "Cloud-Plattformen & Entwicklung",
      "Datenplattformen",
      "Sicherheit & Compliance",
      "Kundentechnik",
      "Softwareentwicklung",
      "Bankwesen",
    ],
    [
      [
        "Cloud Computing",
        "Service- und Bereitstellungsmodelle, Cloud-native Objekte, Mandanten, Regionen, Verfügbarkeitszonen und automatische Skalierung.",
      ],
      [
        "Softwareentwicklung",
        "Zusammenarbeit, Branches, APIs, Versionen, CI/CD, Tests, Releases, Rollbacks und Qualitätsrisiken.",
      ],
      ["DevOps & SRE", "Pipelines, Monitoring, Alarme, Störungen, Bereitschaft, SLOs und Kapazität."],
      ["Daten- & KI-Plattformen", "Datenpipelines, Data Warehouses, Modelltraining, Inferenz und Bewertung."],
      ["Datenbanken", "Schemata, Indizes, Transaktionen, Replikation, Sicherungen und Migrationen."],
      ["Cybersicherheit", "Bedrohungen, Schwachstellen, Zugriffskontrolle, Verschlüsselung und Vorfallreaktion."],
      [
        "Datenschutz & Compliance",
        "Personenbezogene Daten, Einwilligung, Aufbewahrung, Audits und regulatorische Anforderungen.",
      ],
      ["Lösungsarchitektur", "Anforderungen, Architekturoptionen, Integrationen, Dimensionierung und Abwägungen."],
      ["Implementierung & Auslieferung", "Einführungspläne, Konfiguration, Abnahme, Schulung und Übergabe."],
      ["Geschäftstermine", "Agenden, Positionen, Nachverfolgung und Entscheidungen in Geschäftsgesprächen."],
      ["Verkaufsverhandlung", "Preise, Rabatte, Konditionen, Einwände und Abschluss."],
      ["Kundentermine", "Bedürfnisse, Feedback, Erwartungen und nächste Schritte mit Kunden."],
      ["Projektstart", "Ziele, Umfang, Rollen, Zeitplan und Arbeitsvereinbarungen."],
      ["Wochen- & Stand-up-Meeting", "Fortschritt, Hindernisse, Prioritäten und Aufgaben."],
    ],
  ),
  fr: table(
    ["Informatique & cloud", "Finance & assurance", "Industrie & chaîne logistique", "Général"],
    [
      "Communication d’affaires",
      "Collaboration de projet",
      "Plateformes cloud & développement",
      "Plateformes de données",
      "Sécurité & conformité",
      "Ingénierie client",
      "Développement logiciel",
      "Banque",
    ],
    [
      [
        "Cloud computing",
        "Modèles de service et de déploiement, objets cloud natifs, locataires, régions, zones de disponibilité et mise à l’échelle automatique.",
      ],
      [
        "Développement logiciel",
        "Collaboration, branches, API, versions, CI/CD, tests, mises en production, retours arrière et risques qualité.",
      ],
      ["DevOps & SRE", "Pipelines, supervision, alertes, incidents, astreintes, SLO et capacité."],
      [
        "Plateformes de données & IA",
        "Pipelines de données, entrepôts, entraînement de modèles, inférence et évaluation.",
      ],
      ["Bases de données", "Schémas, index, transactions, réplication, sauvegardes et migrations."],
      ["Cybersécurité", "Menaces, vulnérabilités, contrôle d’accès, chiffrement et réponse aux incidents."],
      [
        "Confidentialité & conformité",
        "Données personnelles, consentement, conservation, audits et exigences réglementaires.",
      ],
      ["Architecture de solutions", "Besoins, options d’architecture, intégrations, dimensionnement et compromis."],
      ["Mise en œuvre & livraison", "Plans de déploiement, configuration, recette, formation et passation."],
      ["Réunions d’affaires", "Ordres du jour, positions, suivis et décisions dans les échanges commerciaux."],
      ["Négociation commerciale", "Prix, remises, conditions, objections et conclusion."],
      ["Réunions client", "Besoins, retours, attentes et prochaines étapes avec les clients."],
      ["Lancement de projet", "Objectifs, périmètre, rôles, calendrier et règles de travail."],
      ["Point hebdomadaire & stand-up", "Avancement, blocages, priorités et actions."],
    ],
  ),
  pt: table(
    ["TI e nuvem", "Finanças e seguros", "Manufatura e cadeia de suprimentos", "Geral"],
    [
      "Comunicação empresarial",
      "Colaboração em projetos",
      "Plataformas em nuvem e desenvolvimento",
      "Plataformas de dados",
      "Segurança e conformidade",
      "Engenharia de clientes",
      "Desenvolvimento de software",
      "Bancos",
    ],
    [
      [
        "Computação em nuvem",
        "Modelos de serviço e implantação, objetos nativos de nuvem, locatários, regiões, zonas de disponibilidade e escalonamento automático.",
      ],
      [
        "Desenvolvimento de software",
        "Colaboração, branches, APIs, versões, CI/CD, testes, lançamentos, reversões e riscos de qualidade.",
      ],
      ["DevOps e SRE", "Pipelines, monitoramento, alertas, incidentes, plantão, SLOs e capacidade."],
      [
        "Plataformas de dados e IA",
        "Pipelines de dados, data warehouses, treinamento de modelos, inferência e avaliação.",
      ],
      ["Bancos de dados", "Esquemas, índices, transações, replicação, backups e migrações."],
      ["Cibersegurança", "Ameaças, vulnerabilidades, controle de acesso, criptografia e resposta a incidentes."],
      ["Privacidade e conformidade", "Dados pessoais, consentimento, retenção, auditorias e requisitos regulatórios."],
      ["Arquitetura de soluções", "Requisitos, opções de arquitetura, integrações, dimensionamento e compensações."],
      ["Implantação e entrega", "Planos de implantação, configuração, aceite, treinamento e transição."],
      ["Reuniões de negócios", "Pautas, posições, acompanhamentos e decisões em conversas de negócios."],
      ["Negociação de vendas", "Preços, descontos, condições, objeções e fechamento."],
      ["Reuniões com clientes", "Necessidades, feedback, expectativas e próximos passos com clientes."],
      ["Início de projeto", "Objetivos, escopo, papéis, cronograma e acordos de trabalho."],
      ["Reunião semanal e diária", "Progresso, bloqueios, prioridades e itens de ação."],
    ],
  ),
};

/** The catalog's texts as shown in UI language `lang`. */
export function catalogDisplay(lang: UiLanguage) {
  const t = lang === "zh-Hans" ? null : CATALOG_TABLES[lang];
  // Beyond the table, the names of the rest of the built-in catalog.
  const more = lang === "zh-Hans" ? null : MORE_CATALOG_NAMES[lang];
  return {
    category: (id: string, own: string) => t?.categories[id] ?? more?.categories[id] ?? own,
    group: (own: string) => t?.groups[own] ?? more?.groups[own] ?? own,
    moduleName: (m: CatalogModule) => t?.modules[m.id]?.[0] ?? more?.modules[m.id] ?? m.name,
    moduleDescription: (m: CatalogModule) =>
      t
        ? (t.modules[m.id]?.[1] ?? MODULE_DESCRIPTIONS[lang][m.id] ?? m.description)
        : m.description || (MODULE_DESCRIPTIONS[lang][m.id] ?? ""),
  };
}
